// Store: the index as the connections see it: the storage engine, the
// catalog of tables and the accounts.
//
// Opening the store reconciles the catalog with the tables after a crash:
//   - a snapshot table whose drop was interrupted is cleared (giving up its
//     references) and dropped;
//   - an aside table (snapshot_store.h: stage, swap) whose swap was committed
//     has the swap finished; any other aside is dropped, giving up its
//     references: the backup that filled it ended with the server;
//   - a row whose table does not exist (a create that never happened, a drop
//     whose row was not yet removed) is removed;
//   - every account's records table gets its path index if a crash came
//     between the two creates (an engine-maintained index of an earlier
//     version is replaced by it);
//   - a table without a row is reported and left alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "account.h"
#include "base/status.h"
#include "engine.h"

class Store {
 public:
  static zud::Status Open(const EngineOptions& options, std::unique_ptr<Store>* out);
  // Closes the engine (a final checkpoint); every Session must be gone.
  ~Store() = default;

  Engine& engine() { return *engine_; }
  std::shared_ptr<Account> account(const std::string& id) { return accounts_.get(id); }

  // Every table of the store that the catalog names, with its row (for
  // checking tools).
  int for_each_table(WT_SESSION* s,
                     const std::function<bool(const std::string&, const CatalogRow&)>& fn) const;

 private:
  explicit Store(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
  zud::Status reconcile();

  std::unique_ptr<Engine> engine_;
  AccountRegistry accounts_;
};
