// The depth-first reader against a real dozorurur: whatever it reads ahead,
// a walk through it sees exactly what a walk opening each listing when it
// enters the directory and reading it entry by entry sees, for trees that
// exercise every bound on reading ahead and walks that pass directories over;
// walks given up midway close what they read ahead.  Against a scripted
// server: a directory that does not lie below its listing is not listed, not
// even ahead, and a round that breaks off ends the walk without handing out
// what it read.
#include "client/snap_depth_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/index_client.h"
#include "support/scripted_peer.h"
#include "support/server_fixture.h"
#include "support/wire_bytes.h"

using namespace zud;

namespace {

using EnterRule = std::function<bool(const SnapMetaEntry&)>;

std::string Name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

SnapMetaEntry Entry(const std::string& path, uint32_t mode) {
  SnapMetaEntry e;
  copy_text(e.full_id, "0123456789abcdef01234567");
  e.path = path;
  e.perms = mode;
  e.user = "u";
  e.group = "g";
  return e;
}

// Builds a tree's entries: Dir and Files under a parent path.
class TreeShape {
 public:
  std::string Dir(const std::string& parent, const std::string& name) {
    const std::string path = Join(parent, name);
    entries_.push_back(Entry(path, S_IFDIR | 0755));
    return path;
  }
  void Files(const std::string& parent, int n, const std::string& prefix = "f") {
    for (int i = 0; i < n; ++i) {
      entries_.push_back(Entry(Join(parent, prefix + std::to_string(i)), S_IFREG | 0644));
    }
  }
  void Raw(const std::string& path, uint32_t mode) { entries_.push_back(Entry(path, mode)); }
  const std::vector<SnapMetaEntry>& entries() const { return entries_; }

 private:
  static std::string Join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
  }
  std::vector<SnapMetaEntry> entries_;
};

// What a walk sees: every entry's path, "end <dir>" where a listing ends,
// "failed" where the walk broke off.
using Seen = std::vector<std::string>;

// The walk without reading ahead: a listing is opened when its directory is
// entered and read one entry per exchange.
Seen WalkOneListingAtATime(IndexClient* client, const std::string& snap, const std::string& top,
                           const EnterRule& enters) {
  struct Level {
    std::unique_ptr<SnapMetaIterator> iter;
    std::string dir;
  };
  Seen seen;
  std::vector<Level> stack;
  stack.push_back({client->snap_get_children(snap, top), top});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (!level.iter || !level.iter->has_next()) {
      seen.push_back(client->sound() ? "end " + level.dir : "failed");
      if (!client->sound()) break;
      stack.pop_back();
      continue;
    }
    std::unique_ptr<SnapMetaEntry> e = level.iter->get_next();
    seen.push_back(e->path);
    if (!S_ISDIR(e->perms) || !enters(*e)) continue;
    const bool below =
        e->path.size() > level.dir.size() && e->path.compare(0, level.dir.size(), level.dir) == 0;
    Level child{below ? client->snap_get_children(snap, e->path) : nullptr, e->path};
    stack.push_back(std::move(child));
  }
  return seen;
}

Seen WalkWithReader(SnapDepthReader* reader, const std::string& top, const EnterRule& enters) {
  Seen seen;
  reader->open(top);
  while (true) {
    const SnapMetaEntry* e = reader->next();
    if (e == nullptr) {
      if (!reader->status().ok()) {
        seen.push_back("failed");
        break;
      }
      seen.push_back("end " + reader->dir());
      if (reader->finished()) break;
      continue;
    }
    seen.push_back(e->path);
    if (S_ISDIR(e->perms) && enters(*e)) reader->enter();
  }
  return seen;
}

// A directory tree grown like a real one: each directory below a pseudo-random
// earlier one, holding a few files.
TreeShape Bushy(int dirs, const std::string& top = "") {
  TreeShape t;
  if (!top.empty()) t.Dir("", top);
  std::vector<std::string> all = {top};
  uint32_t seed = 12345;
  for (int d = 0; d < dirs; ++d) {
    seed = seed * 1103515245u + 12345u;
    const std::string& parent = all[(seed >> 8) % all.size()];
    const std::string path = t.Dir(parent, (d % 7 == 0 ? "x" : "d") + std::to_string(d));
    t.Files(path, static_cast<int>((seed >> 20) % 6));
    all.push_back(path);
  }
  return t;
}

struct ShapeCase {
  const char* what;
  std::function<TreeShape()> make;
  std::string top;
};

std::vector<ShapeCase> Shapes() {
  return {
      {"nested twenty deep, a sibling at every level",
       [] {
         TreeShape t;
         std::string dir;
         for (int depth = 0; depth < 20; ++depth) {
           t.Files(dir, 3);
           t.Files(t.Dir(dir, "side"), 2);
           dir = t.Dir(dir, "x" + std::to_string(depth));
         }
         return t;
       },
       ""},
      {"empty directories, flat and nested",
       [] {
         TreeShape t;
         for (int i = 0; i < 400; ++i) t.Dir("", "e" + std::to_string(1000 + i));
         std::string dir = t.Dir("", "nest");
         for (int depth = 0; depth < 10; ++depth) dir = t.Dir(dir, "x");
         return t;
       },
       ""},
      {"a directory longer than a batch, directories among its files",
       [] {
         TreeShape t;
         const std::string big = t.Dir("", "big");
         t.Files(big, 2500);
         for (int i = 0; i < 6; ++i) t.Files(t.Dir(big, "f" + std::to_string(i * 400) + "d"), 3);
         t.Files(t.Dir("", "x-after"), 40);
         t.Files(t.Dir("", "z-after"), 40);
         return t;
       },
       ""},
      {"more small directories than listings may be held ahead",
       [] {
         TreeShape t;
         for (int i = 0; i < 700; ++i) {
           t.Files(t.Dir("", (i % 5 == 0 ? "x" : "d") + std::to_string(1000 + i)), 2);
         }
         return t;
       },
       ""},
      {"a bushy tree", [] { return Bushy(900); }, ""},
      {"a subtree", [] { return Bushy(300, "top"); }, "top"},
      {"odd paths: the root entry, trailing and doubled slashes",
       [] {
         TreeShape t;
         t.Raw("/", S_IFDIR | 0755);
         t.Raw("a/", S_IFDIR | 0755);
         t.Raw("a//x", S_IFDIR | 0755);
         t.Raw("a//x/f", S_IFREG | 0644);
         t.Raw("a/y", S_IFREG | 0644);
         t.Files(t.Dir("", "b"), 3);
         return t;
       },
       ""},
  };
}

struct RuleCase {
  const char* what;
  EnterRule enters;
};

std::vector<RuleCase> Rules() {
  return {
      {"entering every directory", [](const SnapMetaEntry&) { return true; }},
      {"passing over directories named x*",
       [](const SnapMetaEntry& e) { return Name(e.path).rfind('x', 0) != 0; }},
      {"entering none", [](const SnapMetaEntry&) { return false; }},
  };
}

TEST(SnapDepthReaderTest, SeesWhatAWalkOneListingAtATimeSees) {
  TestServer server;
  ASSERT_TRUE(server.running());
  std::unique_ptr<IndexClient> client = server.connect("acct-depth-00000000000000000000000000001");
  ASSERT_NE(client, nullptr);
  int n = 0;
  for (const ShapeCase& shape : Shapes()) {
    const std::string snap = "snap" + std::to_string(++n);
    const TreeShape tree = shape.make();
    std::vector<const SnapMetaEntry*> all;
    for (const SnapMetaEntry& e : tree.entries()) all.push_back(&e);
    for (ReplyByte r : client->snap_meta_insert_batch(snap, all)) ASSERT_TRUE(r) << shape.what;
    for (const RuleCase& rule : Rules()) {
      SCOPED_TRACE(std::string(shape.what) + ", " + rule.what);
      const Seen expected = WalkOneListingAtATime(client.get(), snap, shape.top, rule.enters);
      ASSERT_FALSE(expected.empty());
      ASSERT_NE(expected.back(), "failed");
      SnapDepthReader reader(client.get(), snap, nullptr);
      EXPECT_EQ(WalkWithReader(&reader, shape.top, rule.enters), expected);
      EXPECT_TRUE(reader.status().ok());
    }
  }
  EXPECT_TRUE(client->sound());
}

// The server holds a connection's cursors until they are closed and opens no
// more than 8192 at once.  Walks given up midway, with listings open ahead
// (in the current listing's directories and below them), must close them on
// their way out: otherwise the server would soon refuse new listings and the
// last walk would break off.
TEST(SnapDepthReaderTest, AWalkGivenUpMidwayClosesWhatItReadAhead) {
  TestServer server;
  ASSERT_TRUE(server.running());
  std::unique_ptr<IndexClient> client = server.connect("acct-depth-00000000000000000000000000002");
  ASSERT_NE(client, nullptr);
  TreeShape tree;
  for (int d = 0; d < 300; ++d) {
    const std::string dir = tree.Dir("", "d" + std::to_string(1000 + d));
    tree.Files(tree.Dir(dir, "sub"), 2);
  }
  std::vector<const SnapMetaEntry*> all;
  for (const SnapMetaEntry& e : tree.entries()) all.push_back(&e);
  for (ReplyByte r : client->snap_meta_insert_batch("daily1", all)) ASSERT_TRUE(r);

  for (int walk = 0; walk < 150; ++walk) {
    SnapDepthReader reader(client.get(), "daily1", nullptr);
    reader.open("");
    for (int i = 0; i < 300; ++i) {
      const SnapMetaEntry* e = reader.next();
      ASSERT_TRUE(reader.status().ok()) << "walk " << walk;
      ASSERT_FALSE(reader.finished());
      if (e != nullptr && S_ISDIR(e->perms)) reader.enter();
    }
  }
  SnapDepthReader whole(client.get(), "daily1", nullptr);
  const Seen seen = WalkWithReader(&whole, "", [](const SnapMetaEntry&) { return true; });
  EXPECT_TRUE(whole.status().ok());
  EXPECT_EQ(seen.size(), tree.entries().size() + 1 + 2 * 300);  // and every listing's end
}

// ---- scripted server -------------------------------------------------------

constexpr char kSnap[] = "SNAP01";
const std::string kSnapEnd(112, '\0');

std::string Encoded(const std::string& path, uint32_t mode) {
  std::string out;
  SnapMetaEntry e = Entry(path, mode);
  encode_snap_meta_entry(&out, &e);
  return out;
}
std::string Ends(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kSnapEnd;
  return out;
}
std::string OpenRequest(const std::string& dir) {
  return WireBytes().i32(36).str(kSnap).str(dir).bytes();
}

struct Scripted {
  ScriptedPeer peer;
  IndexClient client;
  explicit Scripted(const std::string& replies) {
    peer.Reply(replies);
    peer.EndReplies();
    client.fd = peer.release_client_fd();
    client.proto = process_protocol;
  }
};

// "a"'s listing holds a directory "b", which a walk entering it must not
// list: neither when the walk enters it nor ahead.  (First batches: 16
// entries before any listing ended, then the smaller of the last two sizes
// and one.)
TEST(SnapDepthReaderTest, ADirectoryNotBelowItsListingIsNotListed) {
  signal(SIGPIPE, SIG_IGN);
  const std::string replies =
      WireBytes()
          .u64(5)  // ""
          .raw(Encoded("a", S_IFDIR | 0755))
          .raw(Ends(15))
          .byte(1)  // the close of ""
          .u64(6)   // "a"
          .raw(Encoded("b", S_IFDIR | 0755))
          .raw(Encoded("b/f", S_IFREG | 0644))
          .raw(Ends(4))  // the second batch of "a"
          .byte(1)       // the close of "a", when the reader goes
          .bytes();
  Scripted s(replies);
  SnapDepthReader reader(&s.client, kSnap, nullptr);
  const Seen seen = WalkWithReader(&reader, "", [](const SnapMetaEntry&) { return true; });
  EXPECT_EQ(seen, (Seen{"a", "b", "end b", "b/f", "end a", "end "}));
  EXPECT_TRUE(reader.status().ok());
  EXPECT_EQ(s.peer.Received().find(OpenRequest("b")), std::string::npos);
}

// The round that breaks off (here inside the listing of "a", while the
// listing of "c" is read ahead in the same round) ends the walk: nothing of
// that round is handed out, the parent's entries read earlier are not
// either, and no request follows the round, not even a close.
TEST(SnapDepthReaderTest, ARoundThatBreaksOffEndsTheWalk) {
  signal(SIGPIPE, SIG_IGN);
  const std::string replies = WireBytes()
                                  .u64(5)  // ""
                                  .raw(Encoded("a", S_IFDIR | 0755))
                                  .raw(Encoded("b", S_IFREG | 0644))
                                  .raw(Encoded("c", S_IFDIR | 0755))
                                  .raw(Ends(13))
                                  .byte(1)  // the close of ""
                                  .u64(6)   // "a"
                                  .u64(7)   // "c", opened ahead
                                  .raw(Encoded("a/x", S_IFREG | 0644))
                                  .bytes();
  Scripted s(replies);
  SnapDepthReader reader(&s.client, kSnap, nullptr);
  const Seen seen = WalkWithReader(&reader, "", [](const SnapMetaEntry&) { return true; });
  EXPECT_EQ(seen, (Seen{"a", "failed"}));
  EXPECT_EQ(reader.dir(), "a");
  EXPECT_FALSE(s.client.sound());
  const std::string received = s.peer.Received();
  WireBytes last_round;  // four entries for each listing
  for (uint64_t cursor : {6, 6, 6, 6, 7, 7, 7, 7}) last_round.i32(17).u64(cursor);
  ASSERT_GE(received.size(), last_round.size());
  EXPECT_EQ(received.substr(received.size() - last_round.size()), last_round.bytes())
      << "the round that broke is the last thing sent";
}

}  // namespace
