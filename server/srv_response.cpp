/*
 * Builds a response head, decides how the body is delimited, and passes body bytes through
 * optional compression and chunk framing to the connection. The head step fixes the mode (Gzip,
 * Chunked, NoBody, BodyLength) that the later writes and Finish rely on, so it has to come first.
 * Body writes go through SendFramed, which joins held bytes, framing and data in one write; large
 * plain files bypass it through the connection's SendFile. A failure is remembered in Failed and
 * also turns KeepAlive off.
 */
#include "srv_response.hpp"

#include "srv_gzip.hpp"
#include "srv_util.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <vector>

namespace {

// Held bytes beyond this leave at once.
constexpr size_t kMaxHeld = 65536;
// A file body up to this size is one read and one write, cheaper than
// setting up the kernel's send; a larger one the kernel sends where it can,
// else it is read in pieces of this size.
constexpr int64_t kFilePiece = 65536;

// At most `count` bytes from the offset; fewer only at the end of the file
// or on a read error.
int64_t ReadPiece(int fd, char* buf, int64_t count, int64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, static_cast<size_t>(count), offset);
    if (got < 0 && errno == EINTR) continue;
    // A read error is folded into 0, so the piece loop stops on it just as it does at the end of
    // the file.
    return got < 0 ? 0 : got;
  }
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Position of the colon that ends the name, npos when the line has no name.
size_t NameEnd(std::string_view line) {
  const size_t colon = line.find(':');
  return colon == 0 ? std::string_view::npos : colon;
}

// "gzip;q=0" (or q=0. with up to three zeros) ends there or at "," or ";".
bool RefusesGzip(const std::string& accept_encoding) {
  // Spaces are dropped first so that "gzip; q=0.000, br" becomes "gzip;q=0.000,br": the scan
  // passes the dot and three zeros, meets the comma and reports a refusal. With "gzip;q=0.5" it
  // stops at the 5, which ends nothing, so gzip stays acceptable. The key is lower case, so the
  // caller lowercases the header.
  std::string compact;
  std::copy_if(accept_encoding.begin(), accept_encoding.end(), std::back_inserter(compact),
               [](char c) { return c != ' '; });
  const std::string key = "gzip;q=0";
  const auto ends_here = [&](size_t at) { return at == compact.size() || compact[at] == ',' || compact[at] == ';'; };
  for (size_t at = compact.find(key); at != std::string::npos; at = compact.find(key, at + 1)) {
    size_t next = at + key.size();
    if (ends_here(next)) return true;
    if (compact[next] != '.') continue;
    ++next;
    for (int zeros = 0; zeros < 3 && next < compact.size() && compact[next] == '0'; ++zeros) ++next;
    if (ends_here(next)) return true;
  }
  return false;
}

std::string LowerHex(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop body runs once even for 0, which gives "0" rather than an empty string; 300 gives
  // "12c".
  do {
    out.insert(out.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return out;
}

class TGzipCoder : public TBodyCoder {
 public:
  explicit TGzipCoder(std::unique_ptr<TGzip> gz) : gz_(std::move(gz)) {}
  bool Compress(const char* data, size_t count, bool flush, std::string& out) override {
    return gz_->Compress(data, count, flush, out);
  }
  bool FinishMember(std::string& out) override { return gz_->FinishMember(out); }

 private:
  std::unique_ptr<TGzip> gz_;
};

}  // namespace

std::unique_ptr<TBodyCoder> MakeGzipCoder(int level) {
  std::unique_ptr<TGzip> gz = TGzip::Create(level);
  if (!gz) return nullptr;
  return std::make_unique<TGzipCoder>(std::move(gz));
}

bool IsCompressibleType(std::string_view content_type) {
  const std::string lowered = AsciiLowerCase(TrimControls(content_type));
  const std::string type(TrimControls(std::string_view(lowered).substr(0, lowered.find(';'))));
  const auto ends_with = [&](std::string_view tail) {
    return type.size() >= tail.size() && type.compare(type.size() - tail.size(), tail.size(), tail) == 0;
  };
  // This test has to precede the "text/" prefix test, which would otherwise accept event streams.
  if (type == "text/event-stream") return false;
  if (type.rfind("text/", 0) == 0) return true;
  static const std::set<std::string> kTypes = {"application/json", "application/javascript", "application/xml",
                                               "image/svg+xml", "application/manifest+json"};
  return kTypes.count(type) > 0 || ends_with("+json") || ends_with("+xml");
}

TResponse::TResponse(TConn& conn, const TRequest* request, int32_t write_timeout_ms)
    : Conn(conn),
      Request(request),
      WriteTimeoutMs(write_timeout_ms),
      IsHead(request != nullptr && request->Method == "HEAD"),
      KeepAlive(request != nullptr && request->KeepAlive) {
  Conn.BeginResponse();
}

bool TResponse::ShouldGzip(int status, const THeadLines& lines, int64_t length) const {
  if (!GzipEnabled || Request == nullptr || IsHead || status != 200 || Request->Http10) return false;
  const std::string accept = AsciiLowerCase(Request->Header("accept-encoding"));
  if (accept.find("gzip") == std::string::npos || RefusesGzip(accept)) return false;
  // An undeclared length (-1) passes this test, so a streamed body can be compressed whatever its
  // final size.
  if (length >= 0 && length < GzipMinBytes) return false;
  const std::string* encoding = nullptr;
  const std::string* type = nullptr;
  // Sized up front because encoding and type point into it; growing the vector in the loop would
  // leave them dangling.
  std::vector<std::string> values(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t colon = NameEnd(lines[i]);
    if (colon == std::string::npos) continue;
    const std::string name = AsciiLowerCase(std::string_view(lines[i]).substr(0, colon));
    values[i] = lines[i].substr(colon + 1);
    if (name == "content-encoding") encoding = &values[i];
    if (name == "content-type") type = &values[i];
  }
  if (encoding != nullptr && !TrimControls(*encoding).empty()) return false;
  return type != nullptr && IsCompressibleType(*type);
}

bool TResponse::Fail() {
  // The failure is permanent: later body writes and Finish return false without touching the
  // connection. KeepAlive goes off because a partly sent response leaves no clear start for the
  // next one.
  Failed = true;
  KeepAlive = false;
  return false;
}

bool TResponse::WriteHead(int status, const THeadLines& lines, int64_t length) {
  return BuildAndSendHead(status, lines, length, false);
}

bool TResponse::WriteHeadAndBody(int status, const THeadLines& lines, int64_t length, std::string_view first) {
  bool ok = HoldHead(status, lines, length);
  if (ok) ok = WriteText(first);
  // WriteText sends nothing for an empty piece or a HEAD answer, and a coder may produce no output
  // yet. The head would then still be held, so it is flushed here.
  return FlushHeld() && ok;
}

bool TResponse::HoldHead(int status, const THeadLines& lines, int64_t length) {
  return BuildAndSendHead(status, lines, length, true);
}

// The empty piece gets no chunk framing; a chunk of size 0 would end the body early.
bool TResponse::FlushHeld() { return held_.empty() || SendFramed({}, false, false); }

bool TResponse::BuildAndSendHead(int status, const THeadLines& lines, int64_t length, bool hold) {
  if (HeadSent) return true;
  Status = status;
  NoBody = IsHead || status == 204 || status == 304 || (status >= 100 && status <= 199);
  // Decided before the lines are copied, because compression changes which of them may be sent.
  Gzip = MakeGzip && ShouldGzip(status, lines, length);

  std::string head;
  head.reserve(512);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(ReasonPhrase(status)).append("\r\n");
  head.append("Date: ").append(FormatHttpDate(std::time(nullptr))).append("\r\n");
  if (!ServerName.empty()) head.append("Server: ").append(ServerName).append("\r\n");

  std::vector<std::string> given;
  given.reserve(lines.size());
  const auto was_given = [&given](const std::string& name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };
  for (const std::string& line : lines) {
    const size_t colon = NameEnd(line);
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    const std::string value = TrimControls(std::string_view(line).substr(colon + 1));
    // A line break in either part would let a handler forge head fields.
    if (HasLineBreak(value) || HasLineBreak(name)) continue;
    std::string lowered = AsciiLowerCase(name);
    // Both fields describe the uncompressed bytes, so they would be false for the compressed body.
    if (Gzip && (lowered == "content-length" || lowered == "accept-ranges")) continue;
    // The names collected here hold back defaults and extra headers only. A name repeated within
    // the given lines is still sent each time, as several Set-Cookie lines need.
    if (!was_given(lowered)) given.push_back(std::move(lowered));
    head.append(name).append(": ").append(value).append("\r\n");
  }
  for (const std::string& line : ExtraHeaders) {
    const size_t colon = NameEnd(line);
    if (colon == std::string::npos || was_given(AsciiLowerCase(std::string_view(line).substr(0, colon)))) continue;
    head.append(line).append("\r\n");
  }

  if (Gzip) {
    head += "Content-Encoding: gzip\r\n";
    if (!was_given("vary")) head += "Vary: Accept-Encoding\r\n";
    // Must be read before length is overwritten below: a body of undeclared length is treated as a
    // stream, and its pieces are flushed out of the coder as they come.
    GzipFlush = length < 0;
    Gz = MakeGzip(GzipLevel);
    GzipFinished = false;
    length = -1;
    if (!Gz) return Fail();
  }

  Chunked = false;
  // HEAD is left out here so that its head announces the same length or chunking as a body would
  // have, although no body bytes follow.
  if (NoBody && !IsHead) {
    length = 0;
  } else if (length < 0) {
    if (Request != nullptr && !Request->Http10) {
      Chunked = true;
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // With neither a length nor chunks, closing the connection is what marks the end of the
      // body.
      KeepAlive = false;
    }
  }
  if (length >= 0 && !was_given("content-length") && status != 204 && status != 304) {
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  // Stays -1 for a chunked, compressed or close-delimited body, which switches off the length
  // check in Finish.
  BodyLength = length;
  BytesSent = 0;
  head += KeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

  // Set before the write, so a head that fails partway is not followed by a second one.
  HeadSent = true;
  if (hold) {
    held_ = std::move(head);
    return true;
  }
  if (!Conn.WriteStr(head, WriteTimeoutMs)) return Fail();
  return true;
}

bool TResponse::SendFramed(std::string_view data, bool last_chunk, bool hold) {
  // A chunk is the hex size, a line break, the data and another line break: "hello" leaves as
  // "5\r\nhello\r\n".
  const bool framed = Chunked && !data.empty();
  const std::string size = framed ? LowerHex(data.size()) + "\r\n" : std::string();
  const std::string_view after = framed ? "\r\n" : "";
  if (hold) {
    held_.append(size).append(data).append(after);
    // Held bytes count as sent at once, since the later flush passes an empty piece and adds
    // nothing to the total.
    BytesSent += static_cast<int64_t>(data.size());
    return held_.size() < kMaxHeld || FlushHeld();
  }
  const bool ok = Conn.WriteParts({held_, size, data, after, last_chunk ? "0\r\n\r\n" : ""}, WriteTimeoutMs);
  held_.clear();
  if (!ok) return Fail();
  BytesSent += static_cast<int64_t>(data.size());
  return true;
}

bool TResponse::WriteRaw(const char* data, size_t count, bool hold) {
  return SendFramed(std::string_view(data, count), false, hold);
}

bool TResponse::WriteGzipped(const char* data, size_t count, bool hold) {
  gz_out_.clear();
  if (!Gz->Compress(data, count, GzipFlush, gz_out_)) return Fail();
  // The coder may keep a small piece to itself; empty output is a success, and the bytes come out
  // with a later piece or in FinishMember.
  return gz_out_.empty() || WriteRaw(gz_out_.data(), gz_out_.size(), hold);
}

bool TResponse::WriteSome(const char* data, int64_t count, bool hold) {
  // Writes to a bodiless answer succeed without effect, so a handler can run the same code for
  // HEAD and GET.
  if (count < 1 || NoBody) return true;
  if (Failed) return false;
  const auto n = static_cast<size_t>(count);
  return Gzip ? WriteGzipped(data, n, hold) : WriteRaw(data, n, hold);
}

bool TResponse::WriteHeld(std::string_view data) {
  return WriteSome(data.data(), static_cast<int64_t>(data.size()), true);
}

bool TResponse::Write(const char* data, int64_t count) { return WriteSome(data, count, false); }

bool TResponse::WriteFile(int fd, int64_t offset, int64_t count) {
  if (count < 1 || NoBody) return true;
  if (Failed) return false;
  // The direct path sends file bytes unchanged, so compression, chunk framing and TLS rule it out.
  if (Gzip || Chunked || Conn.Ssl || count <= kFilePiece) return WriteFilePieces(fd, offset, count);
  const int64_t sent = Conn.SendFile(held_, fd, offset, count, WriteTimeoutMs);
  held_.clear();
  if (sent == -1) return Fail();
  // The fallback starts again at the original offset with held_ already empty, so it relies on -2
  // meaning that no file byte was sent and the held bytes need no resending.
  if (sent == -2) return WriteFilePieces(fd, offset, count);
  BytesSent += sent;
  return true;
}

bool TResponse::WriteFilePieces(int fd, int64_t offset, int64_t count) {
  const int64_t size = std::min(kFilePiece, count);
  // Not zero-filled: every byte sent has been read into it first.
  const auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  // A piece of 0 bytes: the file shrank; Finish sees the short body.
  for (int64_t done = 0, got = 0; done < count; done += got) {
    // For 150000 bytes the pieces are 65536, 65536 and 18928.
    got = ReadPiece(fd, buf.get(), std::min(count - done, size), offset + done);
    if (got == 0) break;
    if (!Write(buf.get(), got)) return false;
  }
  return true;
}

bool TResponse::WriteText(std::string_view text) { return Write(text.data(), static_cast<int64_t>(text.size())); }

bool TResponse::Finish() {
  if (Failed) return false;
  // A second last chunk would be read as the start of the next response.
  if (finished_) return true;
  finished_ = true;
  gz_out_.clear();
  // Gz is set here: a factory that returned null has already put the response in the failed state.
  if (Gzip && !NoBody && !GzipFinished) {
    GzipFinished = true;
    if (!Gz->FinishMember(gz_out_)) return Fail();
  }
  const bool last_chunk = Chunked && !NoBody;
  // The coder's trailer, the final chunk and leftover held bytes share one write. A plain body
  // with nothing held needs none.
  if ((!gz_out_.empty() || last_chunk || !held_.empty()) && !SendFramed(gz_out_, last_chunk, false)) return false;
  // A body shorter or longer than declared would make the client misread what follows, so Fail
  // stops the connection from being reused.
  if (!Chunked && BodyLength >= 0 && !NoBody && BytesSent != BodyLength) return Fail();
  return true;
}

bool TResponse::SendResponse(int status, const std::string& content_type, std::string_view body,
                             const THeadLines& lines) {
  THeadLines head;
  head.reserve(lines.size() + 1);
  head.push_back("Content-Type: " + content_type);
  head.insert(head.end(), lines.begin(), lines.end());
  // The declared length is that of the full body even for HEAD, where the body itself is dropped.
  bool ok = WriteHeadAndBody(status, head, static_cast<int64_t>(body.size()), body);
  if (ok) ok = Finish();
  return ok;
}
