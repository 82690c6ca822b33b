// Replacing a snapshot (snap_stage, entries under the aside name, snap_swap):
// the old snapshot stays whole until the swap, the swap is one step for every
// client, and a crash of the server or of the client at any step leaves the
// old or the new snapshot, never neither, with exact reference counts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <thread>

#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;
using namespace index_helpers;

namespace {

const std::string kAccount = "acct-swap-0000000000000000000000000000000001";
const std::string kSnap = "snap.0001";
// More entries than one move batch of the server (256), so that a crash
// can fall between two.
constexpr int kFiles = 600;

bool stage(IndexClient& c, const std::string& snap) {
  return c.proto->snap_stage(c.fd, snap) == 1;
}
bool swap(IndexClient& c, const std::string& snap, const std::string& hash) {
  return c.proto->snap_swap(c.fd, list_record(snap, hash)) == 1;
}

// path -> full_id of one version of the snapshot.
using Version = std::map<std::string, std::string>;

// The old version names records o0..; the new one keeps the second half of
// them and adds as many records n0...
Version old_version() {
  Version v{{"d", ""}};
  for (int i = 0; i < kFiles; ++i) v["d/" + std::to_string(i)] = numbered_id("o", i);
  return v;
}
Version new_version() {
  Version v{{"d", ""}};
  for (int i = kFiles / 2; i < kFiles; ++i) v["d/" + std::to_string(i)] = numbered_id("o", i);
  for (int i = 0; i < kFiles / 2; ++i) v["e/" + std::to_string(i)] = numbered_id("n", i);
  v["e"] = "";
  return v;
}

// Writes a version into `snap` (the snapshot or its aside), counting a
// reference per file entry; stops after `limit` entries.
void write_version(IndexClient& c, const std::string& snap, const Version& v,
                   size_t limit = SIZE_MAX) {
  size_t n = 0;
  for (const auto& [path, id] : v) {
    if (n++ == limit) return;
    if (id.empty()) {
      ASSERT_TRUE(c.snap_meta_insert(snap, entry(path, "", S_IFDIR | 0755, 4096))) << path;
    } else {
      ASSERT_TRUE(c.update_file(snap, entry(path, id))) << path;
    }
  }
}

void insert_records(IndexClient& c, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = numbered_id(prefix, i);
    ASSERT_TRUE(c.full_meta_insert(full_record(id, prefix + std::to_string(i), 10, 1000, 5, 0,
                                               KI_STATE_STORED)));
  }
}

Version read_version(IndexClient& c, const std::string& snap) {
  Version v;
  for (const SnapMetaEntry& e : drain(c.list_snap_meta(snap))) v[e.path] = e.full_id;
  return v;
}

std::string hash_of(IndexClient& c, const std::string& snap) {
  auto found = c.snaps_meta_find(snap);
  return found ? found->hash : "none";
}

// Every record's count equals the entries that name it.
void expect_exact_references(IndexClient& c, const Version& v) {
  std::map<std::string, int> named;
  for (const auto& [path, id] : v) {
    if (!id.empty()) named[id]++;
  }
  for (const auto& [id, me] : all_records(c)) {
    EXPECT_EQ(me.references, named.count(id) ? named[id] : 0) << id;
  }
}

class ServerSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log_text();
    auto c = connect();
    insert_records(*c, "o", kFiles);
    insert_records(*c, "n", kFiles / 2);
    write_version(*c, kSnap, old_version());
    ASSERT_TRUE(c->snaps_meta_insert(list_record(kSnap, id24("h1"))));
  }

  std::unique_ptr<IndexClient> connect() {
    auto c = server_.connect(kAccount);
    EXPECT_NE(c, nullptr);
    return c;
  }

  // "old" or "new" when the snapshot, its hash and the counts are exactly
  // one version; anything else names what is wrong.
  std::string which_version() {
    auto c = connect();
    if (!c) return "no connection";
    const Version v = read_version(*c, kSnap);
    const std::string hash = hash_of(*c, kSnap);
    std::string found = v == old_version() && hash == id24("h1")   ? "old"
                        : v == new_version() && hash == id24("h2") ? "new"
                                                                   : "neither";
    if (found == "neither") {
      return "neither: " + std::to_string(v.size()) + " entries, hash " + hash;
    }
    expect_exact_references(*c, v);
    // No aside is left to be seen.
    EXPECT_EQ(c->list_snap_meta(aside_snap_name(kSnap)), nullptr);
    return found;
  }

  void expect_check_clean() {
    server_.stop();
    std::string report;
    EXPECT_EQ(server_.check(&report), 0) << report;
    EXPECT_EQ(report, "");
    ASSERT_TRUE(server_.start()) << server_.log_text();
  }

  TestServer server_;
};

TEST_F(ServerSwap, TheOldSnapshotStaysWholeUntilTheSwapReplacesItInOneStep) {
  auto writer = connect();
  auto reader = connect();
  const std::string aside = aside_snap_name(kSnap);
  ASSERT_EQ(aside, "..ap.0001");
  // An aside exists only once staged: its name is refused before.
  EXPECT_FALSE(writer->update_file(aside, entry("x", numbered_id("n", 0))));
  ASSERT_TRUE(stage(*writer, kSnap));
  write_version(*writer, aside, new_version());

  // Meanwhile everybody sees the old snapshot, and nothing of the aside in
  // the snapshot list.
  EXPECT_EQ(read_version(*reader, kSnap), old_version());
  EXPECT_EQ(hash_of(*reader, kSnap), id24("h1"));
  auto list = reader->list_snaps_meta();
  int listed = 0;
  while (list && list->has_next()) {
    EXPECT_EQ(list->get_next()->snap_name, kSnap);
    ++listed;
  }
  EXPECT_EQ(listed, 1);
  // Both versions hold their references: the shared records have two.
  EXPECT_EQ(references_of(*reader, numbered_id("o", kFiles - 1)), 2);
  EXPECT_EQ(references_of(*reader, numbered_id("n", 0)), 1);

  ASSERT_TRUE(swap(*writer, kSnap, id24("h2")));
  EXPECT_EQ(which_version(), "new");
  // The old snapshot's own records are given up, and only they.
  std::vector<std::string> released;
  for (int i = 0; i < kFiles / 2; ++i) released.push_back(numbered_id("o", i));
  EXPECT_EQ(unreferenced_ids(*reader), released);
  // The aside is gone: a second swap has nothing to swap in.
  EXPECT_FALSE(swap(*writer, kSnap, id24("h3")));
  EXPECT_EQ(hash_of(*reader, kSnap), id24("h2"));
  expect_check_clean();
}

TEST_F(ServerSwap, ASnapshotThatDidNotExistIsCreatedByItsSwap) {
  auto c = connect();
  ASSERT_TRUE(stage(*c, "snap.0002"));
  write_version(*c, aside_snap_name("snap.0002"), new_version());
  EXPECT_EQ(c->snaps_meta_find("snap.0002"), nullptr);
  EXPECT_TRUE(drain(c->list_snap_meta("snap.0002")).empty());
  ASSERT_TRUE(swap(*c, "snap.0002", id24("h2")));
  EXPECT_EQ(read_version(*c, "snap.0002"), new_version());
  EXPECT_EQ(hash_of(*c, "snap.0002"), id24("h2"));
  EXPECT_EQ(read_version(*c, kSnap), old_version());
  expect_check_clean();
}

// An empty hash travels as the list record's end-marker block, which cannot
// be stored: the swap then leaves the snapshot without a list record, the
// old one (kSnap) or none (snap.0002) alike.
TEST_F(ServerSwap, ASwapWithAnEmptyHashLeavesNoListRecord) {
  auto c = connect();
  for (const std::string& snap : {kSnap, std::string("snap.0002")}) {
    ASSERT_TRUE(stage(*c, snap)) << snap;
    write_version(*c, aside_snap_name(snap), new_version());
    ASSERT_TRUE(swap(*c, snap, "")) << snap;
    EXPECT_EQ(read_version(*c, snap), new_version()) << snap;
    EXPECT_EQ(hash_of(*c, snap), "none") << snap;
  }
  // Both snapshots hold the new version; the old one's own records are free.
  EXPECT_EQ(references_of(*c, numbered_id("n", 0)), 2);
  EXPECT_EQ(references_of(*c, numbered_id("o", kFiles - 1)), 2);
  EXPECT_EQ(references_of(*c, numbered_id("o", 0)), 0);
}

// A client that dies (its connection ends) before the swap: its aside is
// dropped and gives up its references; a later stage of the same name by
// another client is not touched by the end of the first one.
TEST_F(ServerSwap, AnAsideLeftByItsClientIsDroppedAndNeverAnotherClients) {
  {
    auto dying = connect();
    ASSERT_TRUE(stage(*dying, kSnap));
    write_version(*dying, aside_snap_name(kSnap), new_version(), kFiles / 2);
  }
  auto c = connect();
  for (int i = 0; i < 6000 && references_of(*c, numbered_id("o", kFiles - 1)) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(which_version(), "old");

  auto first = connect();
  ASSERT_TRUE(stage(*first, kSnap));
  write_version(*first, aside_snap_name(kSnap), new_version(), 10);
  // A second run of the same snapshot clears what the first left and owns
  // the aside from then on; the first's end leaves it alone.
  auto second = connect();
  ASSERT_TRUE(stage(*second, kSnap));
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_version(*second, aside_snap_name(kSnap), new_version());
  ASSERT_TRUE(swap(*second, kSnap, id24("h2")));
  EXPECT_EQ(which_version(), "new");
  expect_check_clean();
}

// The server killed at every step of a replacement, from the stage to the
// end of the swap: after the restart the snapshot is the old or the new one,
// its counts are exact and the checker finds nothing.
TEST_F(ServerSwap, AServerCrashAtEveryStepLeavesTheOldOrTheNewSnapshot) {
  struct Step {
    const char* what;
    const char* crash_point;  // server side; null: the test kills it
    int written;              // aside entries written before; -1: none staged
    bool swap;
    const char* expected;
  };
  const int all = static_cast<int>(new_version().size());
  const Step steps[] = {
      {"before the stage", nullptr, -1, false, "old"},
      {"after the stage", nullptr, 0, false, "old"},
      {"half filled", nullptr, all / 2, false, "old"},
      {"filled, not swapped", nullptr, all, false, "old"},
      {"swap committed", "swap-committed", all, true, "new"},
      {"old snapshot cleared", "swap-old-dropped", all, true, "new"},
      {"first batch moved", "swap-moved-batch", all, true, "new"},
      {"all moved, aside not dropped", "swap-moved-all", all, true, "new"},
      {"after the swap", nullptr, all, true, "new"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.crash_point != nullptr) {
      server_.stop();
      setenv("ZUD_SERVER_CRASH_AT", step.crash_point, 1);
      ASSERT_TRUE(server_.start());
      unsetenv("ZUD_SERVER_CRASH_AT");
    }
    {
      auto c = connect();
      ASSERT_NE(c, nullptr);
      if (step.written >= 0) {
        ASSERT_TRUE(stage(*c, kSnap));
        write_version(*c, aside_snap_name(kSnap), new_version(), step.written);
      }
      if (step.swap) {
        // A crash point kills the server inside the swap: no answer.
        EXPECT_EQ(swap(*c, kSnap, id24("h2")), step.crash_point == nullptr);
      }
      // Killed while the connection is open: a connection that ended first
      // would have had its aside dropped already.
      server_.kill9();
    }
    if (step.crash_point != nullptr) {
      EXPECT_NE(server_.log_text().find(std::string("crash point ") + step.crash_point),
                std::string::npos);
    }
    ASSERT_TRUE(server_.start()) << server_.log_text();
    EXPECT_EQ(which_version(), step.expected);
    expect_check_clean();

    // Back to the old version for the next step.
    auto c = connect();
    ASSERT_TRUE(stage(*c, kSnap));
    write_version(*c, aside_snap_name(kSnap), old_version());
    ASSERT_TRUE(swap(*c, kSnap, id24("h1")));
    ASSERT_EQ(which_version(), "old");
  }
  EXPECT_NE(server_.log_text().find("completing the interrupted replacement"), std::string::npos);
  EXPECT_NE(server_.log_text().find("the aside of an unfinished backup"), std::string::npos);
}

TEST_F(ServerSwap, SwapAndStageRefuseWhatTheyCannotServe) {
  auto c = connect();
  // No aside staged.
  EXPECT_FALSE(swap(*c, kSnap, id24("h2")));
  EXPECT_EQ(which_version(), "old");
  // Names that no snapshot may have, or too short to have an aside.
  for (const std::string& name : {std::string("..ap.0001"), std::string("ab"),
                                  std::string("snap/1")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(stage(*c, name));
    EXPECT_FALSE(swap(*c, name, id24("h2")));
  }
  // An aside name is not a snapshot name for the snapshot list.
  ASSERT_TRUE(stage(*c, kSnap));
  EXPECT_FALSE(c->snaps_meta_insert(list_record(aside_snap_name(kSnap), id24("h2"))));
  // The aside of one snapshot does not serve another whose aside name is
  // the same (they differ in their first two bytes only).
  EXPECT_FALSE(swap(*c, "xxap.0001", id24("h2")));
  EXPECT_EQ(read_version(*c, kSnap), old_version());
  EXPECT_TRUE(drain(c->list_snap_meta("xxap.0001")).empty());
  EXPECT_EQ(hash_of(*c, kSnap), id24("h1"));
}

}  // namespace
