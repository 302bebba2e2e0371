/*
 * Turns a URL and request fields into the bytes of an HTTP/1.1 request head and reads the answer
 * back from a connection. A caller reads the answer head first, asks AnswerHasBody, and only then
 * calls ReadAnswerBody, which picks one of three readers from the head's fields. The state they
 * share is the buffer in TConn: body bytes that arrived together with the headers wait there for
 * the body reader.
 */
#include "vlm_http_wire.hpp"

#include "common/text_util.hpp"

#include <algorithm>
#include <climits>

namespace {

// "1A" gives 1, then 1 * 16 + 10 = 26. Empty text or any other character fails, and `out` is
// written only on success.
bool ParseHex(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // Above this bound the top four bits are in use and the shift would drop them: sixteen F
    // digits pass, a seventeenth fails.
    if (value > (UINT64_MAX >> 4)) return false;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  out = value;
  return true;
}

bool ReadStatus(TConn& conn, TAnswerHead& head, std::string& error) {
  std::string line;
  const EConnIo got = ReadHttpLine(conn, line);
  if (got == EConnIo::TimedOut) {
    error = "timed out waiting for the response";
    return false;
  }
  if (got != EConnIo::Data) {
    error = "the connection closed before a response";
    return false;
  }
  // "HTTP/1.1 200" has exactly 12 characters, so the three digits taken from offset 9 below are
  // present. Digits that do not parse give status 0.
  if (line.compare(0, 5, "HTTP/") != 0 || line.size() < 12) {
    error = "not an HTTP response: " + line.substr(0, 40);
    return false;
  }
  head.status = static_cast<int32_t>(ParseDecimal(std::string_view(line).substr(9, 3), 0, 999).value_or(0));
  return true;
}

bool ReadHeaders(TConn& conn, TAnswerHead& head, std::string& error) {
  std::string line;
  for (;;) {
    if (ReadHttpLine(conn, line) != EConnIo::Data) {
      error = "the response headers were cut off";
      return false;
    }
    if (line.empty()) return true;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = AsciiLowerCase(TrimControls(std::string_view(line).substr(0, colon)));
    const std::string value = TrimControls(std::string_view(line).substr(colon + 1));
    if (name == "content-length") {
      // A length that does not parse or exceeds INT32_MAX becomes -1, so an answer that is not
      // chunked is then read until the close.
      head.length = ParseDecimal(value, 0, INT32_MAX).value_or(-1);
    } else if (name == "transfer-encoding") {
      head.chunked = AsciiLowerCase(value).find("chunked") != std::string::npos;
    } else if (name == "location") {
      head.location = value;
    } else if (name == "content-type" && head.content_type.empty()) {
      head.content_type = value;
    }
  }
}

// A read that brought no data, as a body outcome.
EBodyRead FromFailedRead(EConnIo got) {
  if (got == EConnIo::TimedOut) return EBodyRead::TimedOut;
  if (got == EConnIo::Failed) return EBodyRead::ReadError;
  return EBodyRead::CutOff;
}

// Hands up to `limit` buffered bytes to the sink; answers how many.
size_t Deliver(TConn& conn, uint64_t limit, THttpBodySink& sink) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, conn.buffer.Size()));
  if (n > 0) {
    sink.Write(conn.buffer.Data(), n);
    conn.buffer.Consume(n);
  }
  return n;
}

// `left` bytes to the sink as they arrive.
EBodyRead DeliverCount(TConn& conn, uint64_t left, THttpBodySink& sink) {
  while (left > 0) {
    if (conn.buffer.Size() == 0) {
      const EConnIo got = FillBuffer(conn);
      if (got != EConnIo::Data) return FromFailedRead(got);
    }
    // With 10 bytes left and 4 buffered, 4 go out and the loop waits for 6 more. Bytes beyond
    // `left` stay buffered for the next read.
    left -= Deliver(conn, left, sink);
  }
  return EBodyRead::Done;
}

EBodyRead ReadChunked(TConn& conn, THttpBodySink& sink, const TBodyRules& rules) {
  std::string line;
  uint64_t delivered = 0;
  for (;;) {
    EConnIo got = ReadHttpLine(conn, line);
    if (got != EConnIo::Data) return FromFailedRead(got);
    uint64_t size = 0;
    if (!ParseChunkSize(line, size)) return EBodyRead::BadChunkSize;
    if (size == 0) {
      // Trailer lines are dropped up to the empty line. The body is complete by now, so a
      // connection that ends here still gives Done.
      while (ReadHttpLine(conn, line) == EConnIo::Data && !line.empty()) {
      }
      return EBodyRead::Done;
    }
    // `delivered` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 60 delivered, a size of 41 is refused before any byte of that chunk reaches the sink.
    if (rules.max_bytes > 0 && size > static_cast<uint64_t>(rules.max_bytes) - delivered) return EBodyRead::TooLarge;
    // With the chunk's line end in too, a whole chunk is known to be there.
    while (rules.whole_chunks && conn.buffer.Size() < size + 2) {
      if ((got = FillBuffer(conn)) != EConnIo::Data) return FromFailedRead(got);
    }
    const EBodyRead delivered_chunk = DeliverCount(conn, size, sink);
    if (delivered_chunk != EBodyRead::Done) return delivered_chunk;
    delivered += size;
    // Left unread, it would be taken for the next size line, and its empty text would give
    // BadChunkSize.
    got = ReadHttpLine(conn, line);  // the line end after the chunk
    if (got != EConnIo::Data) return FromFailedRead(got);
  }
}

EBodyRead ReadToClose(TConn& conn, THttpBodySink& sink, const TBodyRules& rules) {
  uint64_t delivered = 0;
  for (;;) {
    if (rules.max_bytes > 0 && delivered + conn.buffer.Size() > static_cast<uint64_t>(rules.max_bytes)) {
      return EBodyRead::TooLarge;
    }
    delivered += Deliver(conn, UINT64_MAX, sink);
    const EConnIo got = FillBuffer(conn);
    // Only here is the end of the connection a success, because nothing else marks the end of such
    // a body.
    if (got == EConnIo::End) return EBodyRead::Done;
    if (got != EConnIo::Data) return FromFailedRead(got);
  }
}

}  // namespace

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would compare as negative and UTF-8 text would be
    // refused.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool ParseHttpUrl(const std::string& url, bool& is_tls, std::string& host, int32_t& port, std::string& path) {
  is_tls = false;
  host.clear();
  port = 0;
  path = "/";
  std::string_view rest(url);
  if (rest.substr(0, 8) == "https://") {
    is_tls = true;
    port = 443;
    rest.remove_prefix(8);
  } else if (rest.substr(0, 7) == "http://") {
    port = 80;
    rest.remove_prefix(7);
  } else {
    return false;
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) path = std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return false;
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    // A port that does not parse becomes 0 and fails the range test at the end.
    port = static_cast<int32_t>(ParseDecimal(authority.substr(colon + 1), 0, INT32_MAX).value_or(0));
    authority = authority.substr(0, colon);
  }
  host = std::string(authority);
  return !host.empty() && port >= 1 && port <= 65535;
}

std::string BuildRequestHead(const TRequestHead& request) {
  const std::string_view method = request.method;
  std::string head = std::string(method) + " " + std::string(request.path) + " HTTP/1.1\r\n";
  head += "Host: " + std::string(request.host);
  if (request.port != (request.is_tls ? 443 : 80)) head += ":" + std::to_string(request.port);
  head += "\r\nUser-Agent: vlmengine\r\nAccept: */*\r\nConnection: close\r\n";
  // Lines are joined unchecked, and a line feed inside one would start another header, so callers
  // test them with HasControlByte first.
  for (const std::string& line : request.headers) head += line + "\r\n";
  if (!request.body.empty() || method == "POST" || method == "PUT") {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

bool ParseChunkSize(const std::string& line, uint64_t& size) {
  // "1A ; x=y" is cut to "1A " and trimmed, giving 26.
  return ParseHex(TrimControls(std::string_view(line).substr(0, line.find(';'))), size);
}

bool ReadResponseHead(TConn& conn, TAnswerHead& head, std::string& error) {
  return ReadStatus(conn, head, error) && ReadHeaders(conn, head, error);
}

// Ask this before ReadAnswerBody: an answer to HEAD may declare a length, and the reader would
// wait for bytes that never come.
bool AnswerHasBody(const std::string& method, int32_t status) {
  return method != "HEAD" && status != 204 && status != 304 && !(status >= 100 && status <= 199);
}

EBodyRead ReadAnswerBody(TConn& conn, const TAnswerHead& head, THttpBodySink& sink, const TBodyRules& rules) {
  if (head.chunked) return ReadChunked(conn, sink, rules);
  if (head.length >= 0) {
    // A declared length over the limit is refused before any body byte is read; the other two
    // readers check as they go.
    if (rules.max_bytes > 0 && head.length > rules.max_bytes) return EBodyRead::TooLarge;
    return DeliverCount(conn, static_cast<uint64_t>(head.length), sink);
  }
  return ReadToClose(conn, sink, rules);
}
