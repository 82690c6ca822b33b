// Where the tree scan's batches are exchanged with the index server.
//
// A lane is a thread with a connection of its own, bound to the operation's
// account.  The scan hands its batches to the lanes in turn and walks on
// while they are exchanged, so that the walk, the server's work on several
// batches (each connection has its own server thread) and the finishing all
// overlap.  Batches are finished on the scan's thread strictly in the order
// they were handed over, so log lines, messages, queued uploads and the first
// failure come in listing order as they would one batch at a time.
//
// Only batches that carry no dependency between them go to different lanes:
// within one tree every index path is met once, so no batch looks up a
// record another one writes.  The caller drains the lanes before anything
// that must follow the steps listed before it, and at the end of a tree.
//
// After a failure the batches already handed to other lanes have been
// exchanged but are never finished: their entries sit in the snapshot being
// built (which a failed backup drops) and their fresh records are never
// uploaded, as with the later steps of a failing batch.
//
// When no extra connection can be opened (the server refuses, or lanes are
// off), each batch is exchanged on the scan's thread on the operation's
// shared client under its meta_mutex and finished at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backup/scan_batch.h"

namespace zud {

class ScanLane;

// How many lanes a scan opens, unless ZUDURIVI_SCAN_CONNECTIONS holds a whole
// number from 0 (none: the shared client) to 16.
int scan_lane_count();

class ScanLanes {
 public:
  // Opens up to `count` lanes for the scan into `snap_name`, connected like
  // the operation's client.
  ScanLanes(CommonArgs* common, const std::string& snap_name, BatchFinisher* finisher,
            OwnerNames* names, int count);
  // Waits for every lane's exchange in flight; unfinished batches are
  // dropped.
  ~ScanLanes();
  ScanLanes(const ScanLanes&) = delete;
  ScanLanes& operator=(const ScanLanes&) = delete;

  // Hands `batch` to the next lane, first finishing the batch that lane
  // still holds.  False when a finished batch stopped the scan.
  bool submit(ScanBatch batch);
  // Finishes every batch in flight, oldest first.  False when one stopped
  // the scan.
  bool drain();
  // An empty batch for the scan to fill: one finished before, reset, when
  // there is one (it keeps its memory), else a new one.
  ScanBatch spare_batch();

  size_t lanes() const { return lanes_.size(); }

 private:
  bool finish_lane(ScanLane* lane);
  // Finishes `batch` and keeps it for a later spare_batch().
  bool finish_and_keep(ScanBatch batch);

  CommonArgs* common_;
  const std::string& snap_name_;
  BatchFinisher* finisher_;
  OwnerNames* names_;
  std::vector<std::unique_ptr<ScanLane>> lanes_;
  size_t next_ = 0;  // the lane that gets the next batch: it holds the oldest
  std::vector<ScanBatch> spares_;
};

}  // namespace zud
