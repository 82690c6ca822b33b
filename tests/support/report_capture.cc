/*
 * Gathers reports in one process-wide list through a sink that is installed for the object's
 * lifetime; the collector, text() and clear() take the same mutex.
 */
#include "support/report_capture.h"

#include <mutex>

#include "wire/records.h"

using namespace zud;

namespace {
std::mutex g_mutex;
std::vector<std::string> g_reports;

void collect(const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reports.emplace_back(message);
}
}  // namespace

ReportCapture::ReportCapture() {
  // The list outlives each capture, so earlier reports are dropped before collecting starts.
  clear();
  set_report_sink(collect);
}

ReportCapture::~ReportCapture() { set_report_sink(nullptr); }

const std::vector<std::string>& ReportCapture::reports() const { return g_reports; }

std::string ReportCapture::text() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string out;
  for (const auto& r : g_reports) out += r;
  return out;
}

void ReportCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reports.clear();
}
