#include "backup/scan_lanes.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/index_connection.h"

namespace zud {

namespace {

// Measured on unchanged backups of 100 000 files: the wall time falls up to
// about four connections and is flat beyond (the scan's own thread is then
// the limit).
constexpr int kDefaultLanes = 4;
constexpr int kMaxLanes = 16;

}  // namespace

int scan_lane_count() {
  const char* text = std::getenv("ZUDURIVI_SCAN_CONNECTIONS");
  if (text == nullptr || *text == '\0') return kDefaultLanes;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < 0 || n > kMaxLanes) return kDefaultLanes;
  return static_cast<int>(n);
}

// One lane: its thread exchanges the batch it holds on its own connection.
class ScanLane {
 public:
  ScanLane(std::unique_ptr<IndexClient> client, CommonArgs* common, const std::string& snap_name)
      : client_(std::move(client)), common_(common), snap_name_(snap_name) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScanLane() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ScanLane(const ScanLane&) = delete;
  ScanLane& operator=(const ScanLane&) = delete;

  bool busy() const { return busy_; }

  void start(ScanBatch batch) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      batch_ = std::move(batch);
      exchanged_ = false;
      busy_ = true;
    }
    cv_.notify_all();
  }

  // Waits for the batch's exchanges and gives the batch back.
  ScanBatch take() {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [this] { return exchanged_; });
    busy_ = false;
    return std::move(batch_);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      cv_.wait(hold, [this] { return stop_ || (busy_ && !exchanged_); });
      if (busy_ && !exchanged_) {
        hold.unlock();
        // After a fatal failure elsewhere nothing more goes to the index.
        if (get_shared_done(&common_->done) != SNAP_INDEX_ERROR) {
          exchange_batch(&batch_, client_.get(), nullptr, snap_name_, &names_);
        }
        hold.lock();
        exchanged_ = true;
        cv_.notify_all();
        continue;
      }
      if (stop_) return;
    }
  }

  std::unique_ptr<IndexClient> client_;
  CommonArgs* common_;
  const std::string& snap_name_;
  OwnerNames names_;  // owner lookups of this thread
  std::mutex mu_;
  std::condition_variable cv_;
  ScanBatch batch_;
  bool busy_ = false;       // holds a batch not yet taken back (scan thread only)
  bool exchanged_ = false;  // the held batch's exchanges are done
  bool stop_ = false;
  std::thread thread_;
};

ScanLanes::ScanLanes(CommonArgs* common, const std::string& snap_name, BatchFinisher* finisher,
                     OwnerNames* names, int count)
    : common_(common), snap_name_(snap_name), finisher_(finisher), names_(names) {
  std::unique_ptr<IndexClient> client;
  for (int i = 0; i < count; ++i) {
    {
      std::lock_guard<std::mutex> hold(common_->meta_mutex);
      if (common_->client == nullptr) break;
      client = open_companion_connection(*common_->client);
    }
    if (!client) break;
    lanes_.push_back(std::make_unique<ScanLane>(std::move(client), common_, snap_name_));
  }
}

ScanLanes::~ScanLanes() = default;

bool ScanLanes::finish_and_keep(ScanBatch batch) {
  const bool ok = finisher_->finish(batch);
  batch.reset();
  spares_.push_back(std::move(batch));
  return ok;
}

ScanBatch ScanLanes::spare_batch() {
  if (spares_.empty()) return ScanBatch();
  ScanBatch batch = std::move(spares_.back());
  spares_.pop_back();
  return batch;
}

bool ScanLanes::finish_lane(ScanLane* lane) {
  if (!lane->busy()) return true;
  return finish_and_keep(lane->take());
}

bool ScanLanes::submit(ScanBatch batch) {
  if (lanes_.empty()) {
    if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
    exchange_batch(&batch, common_->client, &common_->meta_mutex, snap_name_, names_);
    return finish_and_keep(std::move(batch));
  }
  ScanLane* lane = lanes_[next_].get();
  if (!finish_lane(lane)) return false;
  if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
  lane->start(std::move(batch));
  next_ = (next_ + 1) % lanes_.size();
  return true;
}

bool ScanLanes::drain() {
  for (size_t k = 0; k < lanes_.size(); ++k) {
    if (!finish_lane(lanes_[(next_ + k) % lanes_.size()].get())) return false;
  }
  return true;
}

}  // namespace zud
