// The store's format on disk: directories written before the journal and the
// tables were compressed open and work unchanged, new tables are compressed,
// and a store whose compressor cannot be loaded is refused with an error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wiredtiger.h>

#include <fstream>
#include <string>

#include "catalog.h"
#include "engine.h"
#include "schema.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;
using namespace index_helpers;

namespace {

const std::string kAccount = "acct-format-000000000000000000000000000000001";
const std::string kOldSnap = "snap.0001";
const std::string kNewSnap = "snap.0002";
constexpr int kCheckpointed = 300;  // files on disk in checkpointed pages
constexpr int kJournalled = 40;     // files only in journal records at the crash

// The engine configuration and table layouts of the versions before
// compression: no extension, plain journal records, plain pages.
constexpr const char kOldOpenConfig[] =
    "create,log=(enabled=true,archive=true,file_max=1MB,prealloc=false),"
    "transaction_sync=(enabled=true,method=none)";
constexpr const char kOldRecords[] =
    "key_format=S,value_format=SiiqqqSS,"
    "columns=(_id,record_id,references,state,size,mtime_sec,mtime_nsec,path,hash)";
constexpr const char kOldPathIndex[] = "key_format=SqqqS,value_format=";
constexpr const char kOldList[] = "key_format=S,value_format=S,columns=(snap_name,hash)";
constexpr const char kOldSnapshot[] =
    "key_format=SS,value_format=SSqqqISISI,"
    "columns=(parent,path,full_id,link,size,mtime_sec,mtime_nsec,perms,user,uid,group,gid)";

std::string file_path(int i) { return "d/f" + std::to_string(i); }

int put_catalog_row(WT_SESSION* s, const std::string& table, TableKind kind,
                    const std::string& snap) {
  WT_CURSOR* c = nullptr;
  int ret = s->open_cursor(s, catalog::kUri, nullptr, nullptr, &c);
  if (ret != 0) return ret;
  c->set_key(c, table.c_str());
  catalog::write_row(c, CatalogRow{kAccount, kind, TableState::kActive, snap});
  ret = c->insert(c);
  c->close(c);
  return ret;
}

int put_entry(WT_SESSION* s, const std::string& parent, const SnapMetaEntry& se) {
  WT_CURSOR* c = nullptr;
  const std::string uri = "table:" + kAccount + "_" + kOldSnap;
  int ret = s->open_cursor(s, uri.c_str(), nullptr, "raw", &c);
  if (ret != 0) return ret;
  std::string key, value;
  schema::pack_entry_key(&key, parent, se.path);
  schema::pack_entry_value(&value, se);
  WT_ITEM k = {}, v = {};
  k.data = key.data();
  k.size = key.size();
  v.data = value.data();
  v.size = value.size();
  c->set_key(c, &k);
  c->set_value(c, &v);
  ret = c->insert(c);
  c->close(c);
  return ret;
}

// One stored file: its record (one reference), path index row and entry.
int put_file(WT_SESSION* s, int i) {
  FullMetaEntry me = full_record(numbered_id("f", i), file_path(i), 10 + i, 1000, 5, 1,
                                 KI_STATE_STORED);
  WT_CURSOR* records = nullptr;
  WT_CURSOR* by_path = nullptr;
  const std::string records_uri = "table:" + kAccount + "_full_meta";
  int ret = s->open_cursor(s, records_uri.c_str(), nullptr, nullptr, &records);
  if (ret == 0) {
    schema::set_record(records, me);
    ret = records->insert(records);
    records->close(records);
  }
  const std::string index_uri = schema::records_by_path_uri(kAccount + "_full_meta");
  if (ret == 0) ret = s->open_cursor(s, index_uri.c_str(), nullptr, nullptr, &by_path);
  if (ret == 0) {
    schema::set_path_row(by_path, me);
    ret = by_path->insert(by_path);
    by_path->close(by_path);
  }
  return ret != 0 ? ret : put_entry(s, "d", entry(file_path(i), me._id, S_IFREG | 0644, 10 + i));
}

int create_old_tables(WT_SESSION* s) {
  const std::string records = kAccount + "_full_meta";
  const std::string list = kAccount + "_snaps_meta";
  const std::string snap = kAccount + "_" + kOldSnap;
  int ret = catalog::create(s);
  if (ret == 0) ret = s->create(s, ("table:" + records).c_str(), kOldRecords);
  if (ret == 0) ret = s->create(s, schema::records_by_path_uri(records).c_str(), kOldPathIndex);
  if (ret == 0) ret = s->create(s, ("table:" + list).c_str(), kOldList);
  if (ret == 0) ret = s->create(s, ("table:" + snap).c_str(), kOldSnapshot);
  if (ret == 0) ret = put_catalog_row(s, records, TableKind::kRecords, "");
  if (ret == 0) ret = put_catalog_row(s, list, TableKind::kList, "");
  if (ret == 0) ret = put_catalog_row(s, snap, TableKind::kSnapshot, kOldSnap);
  WT_CURSOR* c = nullptr;
  if (ret == 0) ret = s->open_cursor(s, ("table:" + list).c_str(), nullptr, nullptr, &c);
  // The cursor keeps pointers to the row's texts until the insert.
  const SnapsMetaEntry listed = list_record(kOldSnap, id24("h1"));
  if (ret == 0) {
    schema::set_list_row(c, listed);
    ret = c->insert(c);
    c->close(c);
  }
  return ret != 0 ? ret : put_entry(s, "", dir_entry("d"));
}

// Files first..last, each in a transaction of its own.
int put_files(WT_SESSION* s, int first, int last) {
  for (int i = first; i < last; ++i) {
    int ret = s->begin_transaction(s, nullptr);
    if (ret == 0) ret = put_file(s, i);
    if (ret != 0) return ret;
    if ((ret = s->commit_transaction(s, nullptr)) != 0) return ret;
  }
  return 0;
}

// Writes a store as the earlier versions wrote it, in a process of its own:
// kCheckpointed files closed into checkpointed pages, then kJournalled more
// left in the journal alone by a process that ends without closing.
void write_old_store(const std::string& dir) {
  for (bool crash : {false, true}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WT_CONNECTION* conn = nullptr;
      WT_SESSION* s = nullptr;
      int ret = wiredtiger_open(dir.c_str(), nullptr, kOldOpenConfig, &conn);
      if (ret == 0) ret = conn->open_session(conn, nullptr, nullptr, &s);
      if (ret == 0 && !crash) ret = create_old_tables(s);
      if (ret == 0) {
        ret = crash ? put_files(s, kCheckpointed, kCheckpointed + kJournalled)
                    : put_files(s, 0, kCheckpointed);
      }
      if (ret == 0 && !crash) ret = conn->close(conn, nullptr);
      _exit(ret == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "crash " << crash;
  }
}

// The compressor a table's file was created with, from the engine's metadata
// (the store opened as the server opens it; the server is stopped).
std::string block_compressor_of(const std::string& dir, const std::string& file_uri) {
  EngineOptions options;
  options.home = dir;
  options.log_sync_interval_ms = 0;
  std::unique_ptr<Engine> engine;
  zud::Status st = Engine::Open(options, &engine);
  if (!st.ok()) return "(" + st.message() + ")";
  std::string out = "(no metadata)";
  Session session;
  if (!engine->open_session(&session).ok()) return "(no session)";
  WT_SESSION* s = session.get();
  WT_CURSOR* c = nullptr;
  if (s->open_cursor(s, "metadata:", nullptr, nullptr, &c) != 0) return out;
  c->set_key(c, file_uri.c_str());
  const char* value = nullptr;
  if (c->search(c) == 0 && c->get_value(c, &value) == 0) {
    std::string config = value;
    size_t at = config.find("block_compressor=");
    if (at != std::string::npos) {
      at += sizeof("block_compressor=") - 1;
      out = config.substr(at, config.find(',', at) - at);
    }
  }
  c->close(c);
  return out;
}

void expect_files_readable(IndexClient& c, int count) {
  for (int i = 0; i < count; ++i) {
    auto me = c.full_meta_find_by_path(file_path(i), 10 + i, {1000, 5});
    ASSERT_NE(me, nullptr) << file_path(i);
    EXPECT_EQ(std::string(me->_id), numbered_id("f", i));
  }
}

}  // namespace

// A data directory of the uncompressed layout, with changes both in its
// tables and in journal records still to be replayed, is read and written by
// this server, survives a kill, and checks clean; its tables stay as they
// were made, the tables made now are compressed.
TEST(StorageFormat, AnUncompressedDirectoryOfEarlierVersionsOpensAndWorks) {
  TestServer server(TestServer::Options{false, {}});
  const std::string dir = server.data_dir();
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(write_old_store(dir));
  const int all = kCheckpointed + kJournalled;

  ASSERT_TRUE(server.start()) << server.log_text();
  {
    auto c = server.connect(kAccount);
    ASSERT_NE(c, nullptr);
    expect_files_readable(*c, all);
    EXPECT_EQ(drain(c->list_snap_meta(kOldSnap)).size(), static_cast<size_t>(all + 1));
    auto listed = c->snaps_meta_find(kOldSnap);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(std::string(listed->hash), id24("h1"));

    // Writes into the old tables and into new ones.
    FullMetaEntry added = full_record(id24("added"), "d/added", 7);
    ASSERT_TRUE(c->full_meta_insert(added));
    ASSERT_TRUE(c->update_file(kOldSnap, entry("d/added", added._id, S_IFREG | 0644, 7)));
    ASSERT_TRUE(c->snap_meta_insert(kNewSnap, dir_entry("d")));
    ASSERT_TRUE(c->update_file(kNewSnap, entry(file_path(0), numbered_id("f", 0))));
    ASSERT_TRUE(c->snaps_meta_insert(list_record(kNewSnap, id24("h2"))));
    EXPECT_EQ(references_of(*c, numbered_id("f", 0)), 2);
    EXPECT_EQ(references_of(*c, added._id), 1);
  }
  server.kill9();  // the new changes are left to the journal's replay
  ASSERT_TRUE(server.start()) << server.log_text();
  {
    auto c = server.connect(kAccount);
    ASSERT_NE(c, nullptr);
    expect_files_readable(*c, all);
    EXPECT_NE(c->full_meta_find_by_path("d/added", 7, {1000, 5}), nullptr);
    EXPECT_EQ(drain(c->list_snap_meta(kOldSnap)).size(), static_cast<size_t>(all + 2));
    EXPECT_EQ(drain(c->list_snap_meta(kNewSnap)).size(), 2u);
    EXPECT_EQ(references_of(*c, numbered_id("f", 0)), 2);
  }
  ASSERT_EQ(server.stop(), 0);
  std::string report;
  EXPECT_EQ(server.check(&report), 0) << report << server.log_text();

  EXPECT_EQ(block_compressor_of(dir, "file:" + kAccount + "_" + kOldSnap + ".wt"), "");
  EXPECT_EQ(block_compressor_of(dir, "file:" + kAccount + "_full_meta.wt"), "");
  EXPECT_EQ(block_compressor_of(dir, "file:" + kAccount + "_" + kNewSnap + ".wt"), "snappy");
}

// Without its compressor the store is not opened: an error that names it,
// not a crash, and the directory is left as it was.
TEST(StorageFormat, AStoreWhoseCompressorCannotBeLoadedIsRefused) {
  TestServer server(TestServer::Options{false, {}});
  const std::string dir = server.data_dir();
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  ASSERT_TRUE(server.start()) << server.log_text();
  {
    auto c = server.connect(kAccount);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->full_meta_insert(full_record(id24("kept"), "d/kept")));
  }
  server.kill9();  // compressed journal records left to replay

  const std::string not_a_library = server.root() + "/libwiredtiger_snappy.so";
  std::ofstream(not_a_library) << "not a library\n";
  struct Case {
    const char* what;
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {"missing", server.root() + "/nowhere/libwiredtiger_snappy.so", "snappy compressor"},
      {"not a library", not_a_library, "cannot open the store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineOptions options;
    options.home = dir;
    options.log_sync_interval_ms = 0;
    options.compressor_extension = c.path;
    std::unique_ptr<Engine> engine;
    zud::Status st = Engine::Open(options, &engine);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(engine, nullptr);
    EXPECT_NE(st.message().find(c.says), std::string::npos) << st.message();
  }

  ASSERT_TRUE(server.start()) << server.log_text();
  auto c = server.connect(kAccount);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->full_meta_find_by_path("d/kept", 10, {1000, 5}), nullptr);
}
