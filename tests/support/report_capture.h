// Collects the "Protocol failure - ..." reports while the object lives instead
// of printing them; restores the default sink afterwards.  One at a time.
#pragma once

#include <string>
#include <vector>

class ReportCapture {
 public:
  ReportCapture();
  ~ReportCapture();
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;

  // Every report so far, in order.
  const std::vector<std::string>& reports() const;
  // The reports joined, for short assertions ("" when there were none).
  std::string text() const;
  void clear();
};
