// A client of a line-based Unix-socket service for tests: connect with a
// deadline, send request lines, read reply lines until the service closes.
#pragma once

#include <string>
#include <vector>

namespace vt {

class UnixClient {
 public:
  // Connects within `timeout_ms`; Connected() tells whether it worked.
  explicit UnixClient(const std::string& path, int timeout_ms = 5000);
  ~UnixClient();
  UnixClient(const UnixClient&) = delete;
  UnixClient& operator=(const UnixClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // The next line without its line feed; false at end of stream or time-out.
  bool ReadLine(std::string& line, int timeout_ms = 10000);
  // Every remaining line until the service closes the connection.
  std::vector<std::string> ReadAll(int timeout_ms = 10000);
  void Close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One request line, every reply line.
std::vector<std::string> UnixRequest(const std::string& path, const std::string& line, int timeout_ms = 10000);

}  // namespace vt
