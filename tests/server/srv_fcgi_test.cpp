/*
 * Tests the FastCGI client from its byte encoders up to whole exchanges with running PHP. The
 * encoder tests compare exact bytes; the pump tests append records to InBuf, call ProcessRecords
 * and look at what reached a recording sink. The backend tests run RunFcgiRequest against a fake
 * server whose handler plays one scripted conversation, and the last group runs it against php-fpm
 * and php-cgi. The same sink class serves them all: it supplies the request body, keeps the answer
 * and can be told to fail at a chosen point.
 */
#include "srv_fcgi.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>

#include "common/clock.hpp"
#include "common/json_io.hpp"
#include "support/php_fpm.hpp"
#include "support/test_support.hpp"

namespace {

// Records what the client passes on; feeds the request body from a string.
class TRecordingSink : public TFcgiSink {
 public:
  std::string request_body;
  // Counts reads that delivered data, so 1 lets one piece through and fails the next call; a
  // negative value turns the failure off.
  int fail_after_reads = -1;  // ReadBody returns fail_code once this many reads succeeded
  int fail_code = -2;
  bool refuse_headers = false;
  bool refuse_body = false;
  bool unchecked_length = false;  // as a sink that frames no body (HEAD) would

  int header_calls = 0;
  int status = 0;
  std::vector<std::string> headers;
  std::string body;
  std::vector<std::string> stderr_texts;
  // Set by the first WriteBody call and left alone afterwards, so a test can tell how early the
  // first piece of the body came in.
  int64_t first_body_ms = -1;

  bool WriteHeaders(int st, const std::vector<std::string>& lines) override {
    ++header_calls;
    status = st;
    headers = lines;
    // Cleared here because the sink's own view of the framing is made known while the head is
    // being written; the pump's length check has to respect the value it finds after this call.
    if (unchecked_length) BodyLength = -1;
    return !refuse_headers;
  }
  // The data is stored before the refusal is returned, so a refused piece still shows up in body.
  // Tests of a refusing sink rely on that to see which piece was the last one offered.
  bool WriteBody(std::string_view data) override {
    if (first_body_ms < 0) first_body_ms = MonotonicMs();
    body += data;
    return !refuse_body;
  }
  void WriteStderr(const std::string& text) override { stderr_texts.push_back(text); }
  // Hands out the next piece of request_body, at most max bytes, and returns 0 once it is used up.
  // The failure check comes first, so a planned failure also wins over the end of the body.
  int ReadBody(char* buffer, int max) override {
    if (fail_after_reads >= 0 && reads_ >= fail_after_reads) return fail_code;
    const size_t n = std::min(static_cast<size_t>(max), request_body.size() - pos_);
    std::memcpy(buffer, request_body.data() + pos_, n);
    pos_ += n;
    if (n > 0) ++reads_;
    return static_cast<int>(n);
  }
  bool HasHeader(const std::string& line) const {
    return std::find(headers.begin(), headers.end(), line) != headers.end();
  }

 private:
  size_t pos_ = 0;
  int reads_ = 0;
};

std::string Rec(uint8_t type, std::string_view content, uint8_t padding = 0) {
  return vt::FcgiRecordBytes(type, content, padding);
}
// The eight zero bytes are the fixed-size body of a FastCGI end record: exit status 0 and a
// request that completed normally.
const std::string kEndRecord = Rec(kFcgiEndRequest, std::string(8, '\0'));

// Takes ints because values such as 0x80 would be a narrowing error in a braced list of char where
// char is signed; the cast keeps the low eight bits.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Pads with zeros to eight digits, so a checksum with leading zeros still equals the text printed
// by a script. The ninth byte of the buffer holds the terminator.
std::string Hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// A text that does not parse marks the test as failed but does not stop it, and the address is
// returned all the same.
TFcgiAddr Addr(const std::string& text) {
  TFcgiAddr a;
  EXPECT_TRUE(ParseFcgiAddr(text, a)) << text;
  return a;
}

// ---------------------------------------------------------------- addresses

TEST(FcgiAddr, ParsesUnixAndTcpForms) {
  struct Case {
    std::string text;
    bool ok = false;
    bool is_unix = false;
    std::string host = "";
    int port = 0;
    std::string path = "";
  };
  // With the leading slash in place of its first letter the path has 107 characters and is
  // accepted; putting the slash in front of all 107 makes 108 and is refused. A Unix socket
  // address on Linux has 108 bytes for the path, one of them for the terminator.
  const std::string path107(107, 'p');
  const Case cases[] = {
      {"unix:/run/php.sock", true, true, "", 0, "/run/php.sock"},
      {"unix:", false},
      {"unix:/" + path107.substr(1), true, true, "", 0, "/" + path107.substr(1)},
      {"unix:/" + path107, false},
      {"localhost:9000", true, false, "127.0.0.1", 9000, ""},
      {"127.0.0.1:9000", true, false, "127.0.0.1", 9000, ""},
      {"10.1.2.3:065535", true, false, "10.1.2.3", 65535, ""},
      {":9000", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:70000", false},
      {"127.0.0.1:x", false},
      {"127.0.0.1:9000x", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0009000", false},
      {"127.0.0.1:-900", false},
      {"php.example:9000", false},
      {"[::1]:9000", false},
      {"/run/php.sock", false},
  };
  for (const Case& c : cases) {
    TFcgiAddr a;
    ASSERT_EQ(ParseFcgiAddr(c.text, a), c.ok) << c.text;
    // A refused text says nothing about what is left in the address, so its fields are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(a.IsUnix, c.is_unix) << c.text;
    EXPECT_EQ(a.Host, c.host) << c.text;
    EXPECT_EQ(a.Port, c.port) << c.text;
    EXPECT_EQ(a.Path, c.path) << c.text;
  }
}

// ---------------------------------------------------------------- encoding

TEST(FcgiEncoding, LengthsUseOneOrFourBytes) {
  // Up to 127 a length is one byte. From 128 on it is four bytes, highest first, with the top bit
  // set as the marker: 65536 is 0x00010000 and becomes 80 01 00 00. The largest length,
  // 0x7FFFFFFF, fills the remaining 31 bits.
  const std::pair<size_t, std::string> cases[] = {
      {0, Bytes({0})},
      {127, Bytes({127})},
      {128, Bytes({0x80, 0, 0, 128})},
      {200, Bytes({0x80, 0, 0, 200})},
      {65536, Bytes({0x80, 1, 0, 0})},
      {0x7FFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& [len, want] : cases) EXPECT_EQ(FcgiLength(len), want) << len;
}

TEST(FcgiEncoding, RecordsCarryVersionTypeIdAndLength) {
  // The eight header bytes are version 1, the type, request id 1 in two bytes, the content length
  // in two bytes, the padding length and a reserved byte. The three bytes of "abc" give the length
  // 0, 3.
  EXPECT_EQ(FcgiRecord(kFcgiStdin, "abc"), Bytes({1, 5, 0, 1, 0, 3, 0, 0}) + "abc");
  EXPECT_EQ(FcgiRecord(kFcgiAbortRequest, ""), Bytes({1, 2, 0, 1, 0, 0, 0, 0}));
  const std::string big(kFcgiMaxContent, 'z');
  EXPECT_EQ(FcgiRecord(kFcgiStdin, big).substr(0, 8), Bytes({1, 5, 0, 1, 0xFF, 0xFF, 0, 0}));
}

// Contents of the PARAMS records of an encoded list.
std::vector<std::string> ParamsRecords(const std::string& out) {
  // Walks the records by their length fields alone and ignores the padding byte, so it suits
  // output that is encoded without padding. The empty record that closes the list is returned too,
  // as an empty string.
  std::vector<std::string> contents;
  for (size_t pos = 0; pos < out.size();) {
    EXPECT_GE(out.size() - pos, 8u);
    EXPECT_EQ(out[pos + 1], kFcgiParams);
    // Without the casts to uint8_t a length byte of 0x80 or more would be sign-extended where char
    // is signed and spoil the sum.
    const size_t len = (static_cast<uint8_t>(out[pos + 4]) << 8) | static_cast<uint8_t>(out[pos + 5]);
    contents.push_back(out.substr(pos + 8, len));
    pos += 8 + len;
  }
  return contents;
}

TEST(FcgiEncoding, ParamsAreCutIntoRecordsOf65535Bytes) {
  EXPECT_EQ(FcgiParams({}), Bytes({1, 4, 0, 1, 0, 0, 0, 0}));

  // A pair longer than a record has to be cut; the pairs after it follow.
  const std::string huge(100000, 'v');
  // 100000 is 0x186A0, so its length reads 80 01 86 A0. "E=a=b" is split at its first equals sign,
  // which leaves "a=b" as the value, and "NONE" without one becomes a name with an empty value.
  const std::string expected_pairs = Bytes({1, 1}) + "Ax" + Bytes({3, 0x80, 0x01, 0x86, 0xA0}) + "BIG" + huge +
                                     Bytes({1, 3}) + "Ea=b" + Bytes({4, 0}) + "NONE";
  const std::vector<std::string> records = ParamsRecords(FcgiParams({"A=x", "BIG=" + huge, "E=a=b", "NONE"}));
  // The pairs take 100024 bytes in all: 65535 in the first record and 34489 in the second. The
  // third is the empty record that ends the list.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].size(), 65535u);
  EXPECT_EQ(records[0] + records[1], expected_pairs);
  EXPECT_EQ(records[2], "");

  // Pairs that fit a record are never split between two.
  const std::string v40k(40000, 'w');
  // 40000 is 0x9C40, and the pair takes 5 + 1 + 40000 = 40006 bytes. Two of them would need 80012,
  // more than one record holds, so the second pair must start a record of its own.
  const std::string pair = Bytes({1, 0x80, 0, 0x9C, 0x40}) + "A" + v40k;
  EXPECT_EQ(ParamsRecords(FcgiParams({"A=" + v40k, "A=" + v40k})), (std::vector<std::string>{pair, pair, ""}));
}

// ---------------------------------------------------------------- the script's answer

struct AnswerCase {
  std::string name;
  // Each string is sent as a record of its own, or as several when it is longer than a record can
  // be. The breaks between the strings are therefore part of the case.
  std::vector<std::string> stdout_records;
  // False leaves out the end record, for an error that has to be noticed while the answer is still
  // coming in.
  bool end = true;
  int status = 0;  // 0: WriteHeaders must not be called
  std::vector<std::string> headers = {};
  std::string body = "";
  // The body may still be non-empty when this is set: what arrived before the error was noticed
  // has already been passed on.
  bool protocol_error = false;
};

// ProcessRecords runs after each record, so the pump has to cope with a head or body that is still
// incomplete. Feeding goes on after an error, which also checks that later records add nothing to
// the sink.
void RunAnswer(const AnswerCase& c, TPump& pump) {
  for (const std::string& r : c.stdout_records) {
    for (size_t off = 0; off < r.size(); off += kFcgiMaxContent) {
      pump.InBuf += Rec(kFcgiStdout, r.substr(off, kFcgiMaxContent));
      pump.ProcessRecords();
    }
  }
  if (c.end) {
    pump.InBuf += kEndRecord;
    pump.ProcessRecords();
  }
}

TEST(FcgiPump, ScriptHeadBecomesStatusLinesAndBody) {
  // The limit counts the head without its terminator: "X: " and 65533 characters make 65536 bytes
  // and pass, and one more "h" is refused.
  const std::string long_value(65536 - 3, 'h');  // "X: " + value is exactly the limit
  // A Location without a Status, or with Status 200, gives 302, while another status such as 201
  // stays. The Status line is used up and not passed on as a header. A blank first line means an
  // empty head and status 200. A Content-Length that is not plain digits, or two that differ, is
  // refused before WriteHeaders; a body of the wrong size can be noticed only later, when the head
  // is already out.
  const AnswerCase cases[] = {
      {"status and type",
       {"Status: 404 Not Found\nContent-Type: text/plain\n\nx"},
       true,
       404,
       {"Content-Type: text/plain"},
       "x"},
      {"location alone", {"Location: /next\r\n\r\n"}, true, 302, {"Location: /next"}, ""},
      {"location in lower case", {"location: /next\r\n\r\n"}, true, 302, {"location: /next"}, ""},
      {"status wins over location",
       {"Status: 201 Created\r\nLocation: /made\r\n\r\n"},
       true,
       201,
       {"Location: /made"},
       ""},
      {"status 200 still redirects", {"Status: 200\r\nLocation: /a\r\n\r\n"}, true, 302, {"Location: /a"}, ""},
      {"empty first line", {"\r\nbody"}, true, 200, {}, "body"},
      {"empty first line LF", {"\nbody\n\nmore"}, true, 200, {}, "body\n\nmore"},
      {"head over several records",
       {"Content-Ty", "pe: text/html\r", "\n\r", "\nhel", "lo"},
       true,
       200,
       {"Content-Type: text/html"},
       "hello"},
      {"status not a number", {"status: abc\n\n"}, true, 200, {}, ""},
      {"values trimmed", {"X-A: \t spaced \t\r\nX-B:\r\n\r\n"}, true, 200, {"X-A: spaced", "X-B: "}, ""},
      {"lines without a name dropped", {"junk\n: x\nA: b\n\n"}, true, 200, {"A: b"}, ""},
      {"first terminator wins", {"A: 1\n\nB: 2\r\n\r\nrest"}, true, 200, {"A: 1"}, "B: 2\r\n\r\nrest"},
      {"length matches", {"Content-Length: 5\n\nhel", "lo"}, true, 200, {"Content-Length: 5"}, "hello"},
      {"length with blanks", {"Content-Length:  5 \n\nhello"}, true, 200, {"Content-Length: 5"}, "hello"},
      {"same length twice",
       {"Content-Length: 2\nContent-Length: 2\n\nok"},
       true,
       200,
       {"Content-Length: 2", "Content-Length: 2"},
       "ok"},
      {"status 599 allowed", {"Status: 599\n\n"}, true, 599, {}, ""},
      {"head of exactly 64 KiB", {"X: " + long_value + "\r\n\r\nb"}, true, 200, {"X: " + long_value}, "b"},
      // Answers that must not reach the client as they are.
      {"length not a number", {"Content-Length: 5x\n\nhello"}, true, 0, {}, "", true},
      {"length negative", {"Content-Length: -5\n\n"}, true, 0, {}, "", true},
      {"length signed", {"Content-Length: +5\n\nhello"}, true, 0, {}, "", true},
      {"length empty", {"Content-Length:\n\n"}, true, 0, {}, "", true},
      {"two lengths", {"Content-Length: 5\nContent-Length: 6\n\nhello"}, true, 0, {}, "", true},
      {"status 99", {"Status: 99\n\n"}, true, 0, {}, "", true},
      {"status 100", {"Status: 100 Continue\n\n"}, true, 0, {}, "", true},
      {"status 600", {"Status: 600\n\n"}, true, 0, {}, "", true},
      {"head over 64 KiB", {"X: " + long_value + "h\r\n\r\nb"}, true, 0, {}, "", true},
      {"unterminated head over 64 KiB", {std::string(40000, 'a'), std::string(40000, 'a')}, false, 0, {}, "", true},
      {"body longer than length", {"Content-Length: 3\n\nhel", "lo"}, true, 200, {"Content-Length: 3"}, "hel", true},
      {"body shorter than length", {"Content-Length: 10\n\nhello"}, true, 200, {"Content-Length: 10"}, "hello", true},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingSink sink;
    TPump pump(sink);
    RunAnswer(c, pump);
    EXPECT_EQ(sink.header_calls, c.status ? 1 : 0);
    EXPECT_EQ(sink.HeadersSent, c.status != 0);
    if (c.status) {
      EXPECT_EQ(sink.status, c.status);
    }
    // Compared inside EXPECT_TRUE and printed in part, because a header here can be 64 KiB long
    // and would flood the log.
    EXPECT_TRUE(sink.headers == c.headers) << testing::PrintToString(sink.headers).substr(0, 200);
    EXPECT_EQ(sink.body, c.body);
    EXPECT_EQ(!pump.ProtocolError.empty(), c.protocol_error) << pump.ProtocolError;
  }
}

TEST(FcgiPump, SinkWithoutBodyFramingTurnsTheLengthCheckOff) {
  TRecordingSink sink;
  sink.unchecked_length = true;
  TPump pump(sink);
  // The answer announces 50 bytes and delivers none, as is right for HEAD. With the length check
  // on, this would end as a body that is too short.
  RunAnswer({"head", {"Content-Length: 50\n\n"}}, pump);
  EXPECT_TRUE(pump.Ended);
  EXPECT_EQ(pump.ProtocolError, "");
}

TEST(FcgiPump, RecordsSplitAtAnyByteWithPaddingGiveTheSameAnswer) {
  // The blank line that ends the head is split over two STDOUT records with a STDERR record in
  // between. A record of unknown type must be skipped, an empty STDOUT record must not count as
  // the end of the answer, and what follows the end record must be ignored.
  const std::string stream = Rec(kFcgiStdout, "Status: 201\r\nX-A: 1\r\n", 7) + Rec(kFcgiStderr, "warn one", 3) +
                             Rec(kFcgiStdout, "\r\nhello ") + Rec(9, "unknown type", 4) + Rec(kFcgiStdout, "", 1) +
                             Rec(kFcgiStderr, "warn two") + Rec(kFcgiStdout, "world", 255) + kEndRecord +
                             Rec(kFcgiStdout, "after the end");
  // 7, 8 and 9 lie around the eight-byte record header, so the input stops just before, at and
  // just after its end. Step 1 stops at each possible place, and the last step delivers everything
  // in one go.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{300}, stream.size()}) {
    SCOPED_TRACE(step);
    TRecordingSink sink;
    TPump pump(sink);
    for (size_t pos = 0; pos < stream.size(); pos += step) {
      pump.InBuf += stream.substr(pos, step);
      pump.ProcessRecords();
    }
    EXPECT_TRUE(pump.Ended);
    EXPECT_EQ(sink.header_calls, 1);
    EXPECT_EQ(sink.status, 201);
    EXPECT_EQ(sink.headers, std::vector<std::string>{"X-A: 1"});
    EXPECT_EQ(sink.body, "hello world");
    EXPECT_EQ(sink.stderr_texts, (std::vector<std::string>{"warn one", "warn two"}));
  }
}

TEST(FcgiPump, SinkRefusalAbandonsTheExchange) {
  for (bool at_head : {true, false}) {
    TRecordingSink sink;
    (at_head ? sink.refuse_headers : sink.refuse_body) = true;
    TPump pump(sink);
    // The end record is fed as well, yet Ended must stay false: once the sink has refused, the
    // pump reads no further. A refusal is not the backend's fault, so ProtocolError stays empty.
    RunAnswer({"refused", {"A: b\n\nfirst", "second"}}, pump);
    EXPECT_TRUE(pump.Aborted) << at_head;
    EXPECT_FALSE(pump.Ended) << at_head;
    EXPECT_EQ(pump.ProtocolError, "") << at_head;
    // "first" is there because the sink stores a piece before refusing it; "second" must not be
    // offered any more.
    EXPECT_EQ(sink.body, at_head ? "" : "first") << at_head;
  }
}

// An abort queued while a record is half sent must not cut into it.
TEST(FcgiPump, AbortWaitsBehindARecordThatIsPartlySent) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  // Each end gets one owner here: peer closes sv[1], and the pump's Fd takes over sv[0].
  UniqueFd peer(sv[1]);
  TRecordingSink sink;
  TPump pump(sink);
  pump.Fd.Reset(sv[0]);
  // A small send buffer makes the socket fill up before one record of 32776 bytes is through, so
  // Flush has to stop in the middle of it.
  const int small = 4096;
  ::setsockopt(pump.Fd.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string piece = vt::RandomBytes(32768, 1);
  for (int i = 0; i < 3; ++i) pump.Queue(FcgiRecord(kFcgiStdin, piece));
  ASSERT_TRUE(pump.Flush(10));
  ASSERT_FALSE(pump.OutBuf.empty());
  const size_t unsent = pump.OutBuf.size();
  // What has gone out is the total of three records minus the unsent rest. It must be less than
  // one record, or the comparison at the end would expect the wrong bytes.
  ASSERT_LT(3 * (piece.size() + 8) - unsent, piece.size() + 8) << "the first record must be partly sent";
  pump.QueueAbort();

  std::string received;
  // Sending and receiving take turns, because the pump can go on only after the peer has emptied
  // the socket. The size to wait for is the piece plus 16: one header for its record and one for
  // the abort, which has no content.
  ASSERT_TRUE(vt::WaitFor([&] {
    pump.Flush(0);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(peer.Get(), buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(n));
    return pump.OutBuf.empty() && received.size() >= piece.size() + 16;
  }));
  // The first record is completed, the abort follows it directly, and the two records that had not
  // been started are dropped.
  EXPECT_EQ(received, FcgiRecord(kFcgiStdin, piece) + FcgiRecord(kFcgiAbortRequest, ""));
}

// ---------------------------------------------------------------- against a scripted backend

struct Capture {
  std::vector<vt::FcgiRecordIn> records;
  std::map<std::string, std::string> params;
  std::string stdin_body;
  std::vector<size_t> stdin_sizes;
  bool params_ok = false;
  bool stdin_ok = false;
};

bool HasType(const std::vector<vt::FcgiRecordIn>& records, uint8_t type) {
  return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.type == type; });
}

TEST(FcgiBackend, RequestWithoutBodySendsBeginParamsAndEmptyStdin) {
  Capture cap;
  vt::FakeFcgi fake([&](vt::FakeFcgiConn& c) {
    cap.params_ok = c.ReadParams(&cap.params, &cap.records);
    cap.stdin_ok = c.ReadStdin(&cap.stdin_body, &cap.stdin_sizes);
    c.Stdout("Content-Type: text/plain\r\n\r\nhi");
    c.End();
  });
  TRecordingSink sink;
  EXPECT_EQ(RunFcgiRequest(Addr(fake.Address()), {"SCRIPT_NAME=/a.php", "EMPTY="}, sink, 1000, 5000), frOk);
  ASSERT_TRUE(fake.WaitHandled(1));
  ASSERT_TRUE(cap.params_ok);
  ASSERT_GE(cap.records.size(), 3u);
  EXPECT_EQ(cap.records[0].type, kFcgiBeginRequest);
  EXPECT_EQ(cap.records[0].request_id, 1);
  // The second byte is the role, 1 for a responder. The flags byte after it is 0, which asks the
  // backend to close the connection when the request is done.
  EXPECT_EQ(cap.records[0].content, Bytes({0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cap.params, (std::map<std::string, std::string>{{"SCRIPT_NAME", "/a.php"}, {"EMPTY", ""}}));
  EXPECT_TRUE(cap.stdin_ok);
  // The empty record that ends STDIN shows up as a successful ReadStdin and not as a size.
  EXPECT_TRUE(cap.stdin_sizes.empty());
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.body, "hi");
}

TEST(FcgiBackend, BodyGoesOutInStdinRecordsOf32768Bytes) {
  Capture cap;
  vt::FakeFcgi fake([&](vt::FakeFcgiConn& c) {
    cap.params_ok = c.ReadParams();
    cap.stdin_ok = c.ReadStdin(&cap.stdin_body, &cap.stdin_sizes);
    // A lone CRLF is a complete, empty head, so WriteHeaders is still called once.
    c.Stdout("\r\n");
    c.End();
  });
  TRecordingSink sink;
  sink.request_body = vt::RandomBytes(100 * 1024, 2);
  EXPECT_EQ(RunFcgiRequest(Addr(fake.Address()), {"CONTENT_LENGTH=102400"}, sink, 1000, 5000), frOk);
  ASSERT_TRUE(fake.WaitHandled(1));
  EXPECT_TRUE(cap.stdin_ok);
  // 102400 bytes are three full pieces of 32768 and a rest of 4096.
  EXPECT_EQ(cap.stdin_sizes, (std::vector<size_t>{32768, 32768, 32768, 4096}));
  EXPECT_TRUE(cap.stdin_body == sink.request_body);
  EXPECT_EQ(sink.header_calls, 1);
}

TEST(FcgiBackend, AnswerSplitAcrossReadsWithPaddingIsReassembled) {
  // The first record takes 56 bytes: 8 of header, 35 of content and 13 of padding. The cuts at 3,
  // 20 and 50 fall into these three parts in turn, 60 falls into the header of the second record,
  // and 150 into the 200 bytes of padding of the third.
  const std::string answer = Rec(kFcgiStdout, "Status: 404 Not Found\r\nX-Pad: yes\r\n", 13) +
                             Rec(kFcgiStderr, "a notice", 5) + Rec(kFcgiStdout, "\r\nnot ", 200) +
                             Rec(kFcgiStdout, "here") + kEndRecord;
  vt::FakeFcgi fake([&](vt::FakeFcgiConn& c) {
    if (!c.ReadParams() || !c.ReadStdin()) return;
    // Cut inside a record header, inside content and inside padding.
    size_t sent = 0;
    for (size_t cut : {size_t{3}, size_t{20}, size_t{50}, size_t{60}, size_t{150}, answer.size()}) {
      c.Send(answer.substr(sent, cut - sent));
      sent = cut;
      c.Hold(15);
    }
  });
  TRecordingSink sink;
  EXPECT_EQ(RunFcgiRequest(Addr(fake.Address()), {}, sink, 1000, 5000), frOk);
  EXPECT_EQ(sink.status, 404);
  EXPECT_EQ(sink.headers, std::vector<std::string>{"X-Pad: yes"});
  EXPECT_EQ(sink.body, "not here");
  EXPECT_EQ(sink.stderr_texts, std::vector<std::string>{"a notice"});
}

// A backend may end without any output. That counts as a finished exchange, and a caller has to
// look at HeadersSent to learn that no head came.
TEST(FcgiBackend, EndWithoutStdoutIsOkWithoutAHead) {
  vt::FakeFcgi fake([&](vt::FakeFcgiConn& c) {
    if (c.ReadParams() && c.ReadStdin()) c.End();
  });
  TRecordingSink sink;
  EXPECT_EQ(RunFcgiRequest(Addr(fake.Address()), {}, sink, 1000, 5000), frOk);
  EXPECT_FALSE(sink.HeadersSent);
  EXPECT_EQ(sink.header_calls, 0);
}

// A backend that answers at length before it reads its input: a client that
// sent the whole body first would wait on it forever.
TEST(FcgiBackend, BackendThatWritesBeforeReadingGetsItsWholeBody) {
  const std::string output(4 << 20, 'o');
  Capture cap;
  vt::FakeFcgi fake([&](vt::FakeFcgiConn& c) {
    if (!c.ReadParams()) return;
    c.Stdout("Content-Type: text/plain\r\n\r\n");
    c.Stdout(output);
    cap.stdin_ok = c.ReadStdin(&cap.stdin_body);
    c.Stdout("|" + std::to_string(cap.stdin_body.size()));
    c.End();
  });
  TRecordingSink sink;
  sink.request_body = vt::RandomBytes(8 << 20, 3);
  EXPECT_EQ(RunFcgiRequest(Addr(fake.Address()), {}, sink, 1000, 5000), frOk);
  ASSERT_TRUE(fake.WaitHandled(1));
  EXPECT_TRUE(cap.stdin_ok);
  EXPECT_TRUE(cap.stdin_body == sink.request_body);
  // The 8 extra bytes are the bar and the seven digits of 8388608, the size of the body that the
  // backend counted.
  EXPECT_EQ(sink.body.size(), output.size() + 8);
  EXPECT_EQ(sink.body.substr(output.size()), "|8388608");
}

// Over a Unix socket the answer stays readable after the backend closed, even
// while the client still fails to send the rest of the body. (Over TCP a
// backend that closes with unread input resets the connection and may lose
// its own answer; real backends read their input to the end first.)
TEST(FcgiBackend, BackendThatEndsWithoutReadingItsBodyStillAnswers) {
  vt::FakeFcgi fake([&](vt::FakeFcgiConn& c) {
    if (!c.ReadParams()) return;
    c.Stdout("Status: 413\r\n\r\ntoo big");
    c.End();
  });
  // Whether the backend closes before or during the sending of the body depends on timing, so the
  // exchange is run several times.
  for (int i = 0; i < 3; ++i) {
    TRecordingSink sink;
    sink.request_body = vt::RandomBytes(4 << 20, 4);
    EXPECT_EQ(RunFcgiRequest(Addr(fake.Address()), {}, sink, 1000, 5000), frOk);
    EXPECT_EQ(sink.status, 413);
    EXPECT_EQ(sink.body, "too big");
  }
}

TEST(FcgiBackend, FailuresEndWithTheirResult) {
  // Tells what the backend does once its answer is out. kEnd sends the end record, kSilent does
  // not, and both then collect records until the client closes. kClose returns from the handler at
  // once. kNoRead takes the parameters and then leaves the body unread.
  enum Then { kEnd, kClose, kSilent, kNoRead };
  struct Case {
    std::string name;
    bool read_stdin;
    std::string answer;  // STDOUT content sent after reading
    Then then;
    TFcgiResult result;
    // Expected true where the client itself gives up on a backend still at work. A time-out sends
    // no abort, and neither does a body found too short, as the end record has arrived by then.
    bool abort_sent;
    bool headers_sent;
    int fail_after_reads = -1;
    bool refuse_body = false;
  };
  const std::string big_head = "X-Big: " + std::string(70000, 'a') + "\r\n\r\nx";
  const Case cases[] = {
      {"silent backend", true, "", kSilent, frTimeout, false, false},
      {"silent after head", true, "A: b\r\n\r\npart", kSilent, frTimeout, false, true},
      {"backend never reads", false, "", kNoRead, frTimeout, false, false},
      {"closed after head", true, "A: b\r\n\r\npart", kClose, frBackendClosed, false, true},
      {"closed at once", false, "", kClose, frBackendClosed, false, false},
      {"body read fails", false, "", kSilent, frBodyError, true, false, 1},
      {"client gone", true, "A: b\r\n\r\npart", kSilent, frClientGone, true, true, -1, true},
      {"oversized head", true, big_head, kSilent, frProtocolError, true, false},
      {"bad length", true, "Content-Length: 1x\r\n\r\nx", kSilent, frProtocolError, true, false},
      {"status 99", true, "Status: 99\r\n\r\n", kSilent, frProtocolError, true, false},
      {"status 600", true, "Status: 600 Odd\r\n\r\n", kSilent, frProtocolError, true, false},
      {"body too long", true, "Content-Length: 2\r\n\r\nabc", kEnd, frProtocolError, true, true},
      {"body too short", true, "Content-Length: 9\r\n\r\nabc", kEnd, frProtocolError, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool abort_seen = false;
    vt::FakeFcgi fake([&](vt::FakeFcgiConn& conn) {
      if (!conn.ReadParams()) return;
      // This way and kClose return before the rest is collected, so abort_seen stays false for
      // them whatever the client sends.
      if (c.then == kNoRead) {
        conn.Hold(20000);
        return;
      }
      if (c.read_stdin && !conn.ReadStdin()) return;
      if (!c.answer.empty()) conn.Stdout(c.answer);
      if (c.then == kClose) return;
      if (c.then == kEnd) conn.End();
      std::vector<vt::FcgiRecordIn> rest;
      conn.ReadUntilClosed(&rest, 20000);
      abort_seen = HasType(rest, kFcgiAbortRequest);
    });
    TRecordingSink sink;
    // 8 MiB is meant to exceed what the socket buffers take in, so the client gets stuck sending.
    // 70000 bytes need more than one read, which the case that fails after its first read depends
    // on.
    sink.request_body = vt::RandomBytes(c.then == kNoRead ? (8 << 20) : 70000, 5);
    sink.fail_after_reads = c.fail_after_reads;
    sink.refuse_body = c.refuse_body;
    const int64_t start = MonotonicMs();
    EXPECT_EQ(RunFcgiRequest(Addr(fake.Address()), {}, sink, 1000, 600), c.result);
    const int64_t took = MonotonicMs() - start;
    // The handler sets abort_seen as its last step, so it has to be finished before the value is
    // checked.
    ASSERT_TRUE(fake.WaitHandled(1, 20000));
    EXPECT_EQ(abort_seen, c.abort_sent);
    EXPECT_EQ(sink.HeadersSent, c.headers_sent);
    // The idle limit is 600 ms. The lower bound leaves a little room for timer rounding, the upper
    // one for a busy machine.
    if (c.result == frTimeout) {
      EXPECT_GE(took, 550);
      EXPECT_LT(took, 3000);
    }
    EXPECT_EQ(sink.ProtocolError.empty(), c.result != frProtocolError) << sink.ProtocolError;
    if (c.result == frBodyError) {
      // The sink's own return value is handed through unchanged, so a caller can tell why its body
      // could not be read.
      EXPECT_EQ(sink.BodyError, -2);
    }
  }
}

// ---------------------------------------------------------------- connecting

TEST(FcgiConnect, UnreachableBackendsGiveConnectFailed) {
  vt::TempDir dir;
  const std::string file = dir.Write("plain-file", "not a socket");
  // Three ways to have nobody listening: no such path, a path that is an ordinary file, and a TCP
  // port without a listener.
  const std::string cases[] = {
      "unix:" + dir.File("missing.sock"),
      "unix:" + file,
      "127.0.0.1:" + std::to_string(vt::FreePort()),
  };
  for (const std::string& text : cases) {
    TRecordingSink sink;
    const int64_t start = MonotonicMs();
    EXPECT_EQ(RunFcgiRequest(Addr(text), {}, sink, 2000, 2000), frConnectFailed) << text;
    // Well under the 2000 ms allowed for connecting, which shows that the refusal is reported at
    // once and not waited out.
    EXPECT_LT(MonotonicMs() - start, 1000) << text;
    EXPECT_FALSE(sink.HeadersSent);
  }
}

TEST(FcgiConnect, ConnectGivesUpAfterItsTimeOut) {
  // A listener whose accept queue is full drops new handshakes, so their
  // connect stays in progress.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one at bind; getsockname reads it back for the
  // address.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(listener.Get(), 0), 0);
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&in), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  // The connections are kept open to go on occupying the accept queue; nothing ever accepts them.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 8; ++i) {
    TFcgiAddr a = Addr(addr);
    UniqueFd fd = FcgiConnect(a, 100);
    // The first connect that fails shows that the queue is full, and from then on further attempts
    // hang as the test needs.
    if (!fd.Valid()) break;
    fillers.push_back(std::move(fd));
  }
  ASSERT_LT(fillers.size(), 8u) << "the accept queue never filled";
  TRecordingSink sink;
  const int64_t start = MonotonicMs();
  EXPECT_EQ(RunFcgiRequest(Addr(addr), {}, sink, 300, 2000), frConnectFailed);
  const int64_t took = MonotonicMs() - start;
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 1500);
}

// ---------------------------------------------------------------- real PHP backends

std::vector<std::string> ScriptParams(const std::string& script, const std::string& query = "",
                                      int64_t content_length = -1) {
  const std::string root = vt::FixturePath("php");
  // A content_length of -1 makes a GET without CONTENT_LENGTH and CONTENT_TYPE, while 0 or more
  // makes a POST with both. REDIRECT_STATUS is there for php-cgi, which in its usual configuration
  // refuses to run a script without it.
  std::vector<std::string> p{
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "REQUEST_METHOD=" + std::string(content_length >= 0 ? "POST" : "GET"),
      "SCRIPT_FILENAME=" + root + "/" + script,
      "SCRIPT_NAME=/" + script,
      "REQUEST_URI=/" + script + (query.empty() ? "" : "?" + query),
      "QUERY_STRING=" + query,
      "DOCUMENT_ROOT=" + root,
      "REDIRECT_STATUS=200",
  };
  if (content_length >= 0) {
    p.push_back("CONTENT_LENGTH=" + std::to_string(content_length));
    p.push_back("CONTENT_TYPE=application/octet-stream");
  }
  return p;
}

// Runs its tests once for each backend named at the instantiation below; the base class supplies
// the address of the one in use.
class PhpBackend : public vt::PhpBackendTest {
 protected:
  TFcgiAddr Backend() const { return Addr(BackendAddress()); }
  TFcgiResult Run(TRecordingSink& sink, const std::string& script, const std::string& query = "", int idle_ms = 10000) {
    // An empty request body is turned into -1, so the script sees a GET and not a POST of length
    // 0.
    const int64_t length = sink.request_body.empty() ? -1 : static_cast<int64_t>(sink.request_body.size());
    return RunFcgiRequest(Backend(), ScriptParams(script, query, length), sink, 2000, idle_ms);
  }
};

TEST_P(PhpBackend, ParamsOfEveryLengthReachTheScript) {
  // Three 30000-byte values overrun one PARAMS record.
  const std::string v127(127, 'a'), v128(128, 'b'), v30k(30000, 'c');
  std::vector<std::string> params = ScriptParams("env.php", "x=%41");
  // 127 and 128 lie on either side of the change from one length byte to four. The three long
  // values come to 90000 bytes, more than the 65535 of one record.
  params.insert(params.end(), {"P127=" + v127, "P128=" + v128, "P30K1=" + v30k, "P30K2=" + v30k, "P30K3=" + v30k,
                               "PEMPTY=", "PEQ=a=b"});
  TRecordingSink sink;
  ASSERT_EQ(RunFcgiRequest(Backend(), params, sink, 2000, 10000), frOk);
  EXPECT_EQ(sink.status, 200);
  EXPECT_TRUE(sink.HasHeader("Content-Type: application/json")) << testing::PrintToString(sink.headers);
  Json env;
  ASSERT_TRUE(TryParseJson(sink.body, env)) << sink.body.substr(0, 300);
  // The query must arrive undecoded: "%41" stays as it is and does not become "A".
  EXPECT_EQ(JsonStr(env, "QUERY_STRING"), "x=%41");
  EXPECT_EQ(JsonStr(env, "P127"), v127);
  EXPECT_EQ(JsonStr(env, "P128"), v128);
  EXPECT_EQ(JsonStr(env, "P30K1"), v30k);
  EXPECT_EQ(JsonStr(env, "P30K2"), v30k);
  EXPECT_EQ(JsonStr(env, "P30K3"), v30k);
  // The fallback "absent" tells a variable that never arrived from one that arrived empty.
  EXPECT_EQ(JsonStr(env, "PEMPTY", "absent"), "");
  EXPECT_EQ(JsonStr(env, "PEQ"), "a=b");
}

TEST_P(PhpBackend, UploadReachesTheScriptWhole) {
  TRecordingSink sink;
  sink.request_body = vt::RandomBytes(5 << 20, 6);
  ASSERT_EQ(Run(sink, "md5.php"), frOk);
  EXPECT_EQ(sink.status, 200);
  const std::vector<std::string> words = [&] {
    std::vector<std::string> w;
    std::istringstream in(sink.body);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
  }();
  // The script answers with three words, of which the size and the CRC-32 are compared with the
  // body that was sent.
  ASSERT_EQ(words.size(), 3u) << sink.body;
  EXPECT_EQ(words[0], std::to_string(5 << 20));
  EXPECT_EQ(words[2], Hex8(Crc32(sink.request_body)));
}

TEST_P(PhpBackend, ScriptThatWritesBeforeReadingGetsItsWholeBody) {
  TRecordingSink sink;
  sink.request_body = vt::RandomBytes(8 << 20, 7);
  // More output than loopback TCP buffers hold, so a client that sent the
  // whole body before reading would stall.
  const size_t out = 16u << 20;
  ASSERT_EQ(Run(sink, "write_then_read.php", "out=" + std::to_string(out)), frOk);
  ASSERT_GT(sink.body.size(), out + 1);
  // Finding the first other character exactly at out proves that all 16 MiB of filler came
  // through. That character is a separator, so the script's report starts at out + 1.
  EXPECT_EQ(sink.body.find_first_not_of('w'), out);
  std::istringstream tail(sink.body.substr(out + 1));
  std::string size, md5, crc;
  tail >> size >> md5 >> crc;
  EXPECT_EQ(size, std::to_string(8 << 20));
  EXPECT_EQ(crc, Hex8(Crc32(sink.request_body)));
}

TEST_P(PhpBackend, StatusLocationAndLengthFromTheScript) {
  struct Case {
    std::string script, query;
    TFcgiResult result;
    int status;  // 0: no head reached the sink
    std::string header;
    std::string body;
  };
  // The head limit of 65536 bytes lies between the two big_head.php sizes. With length=7 the whole
  // of "hello" is passed on before the answer turns out too short; with length=3 the sink gets
  // "hel" and nothing beyond the announced length.
  const Case cases[] = {
      {"headers.php", "status=404&body=gone", frOk, 404, "X-Script: headers", "gone"},
      {"headers.php", "location=/next", frOk, 302, "Location: /next", ""},
      {"headers.php", "status=201&location=/made", frOk, 201, "Location: /made", ""},
      {"headers.php", "length=5&body=hello", frOk, 200, "Content-Length: 5", "hello"},
      {"headers.php", "length=7&body=hello", frProtocolError, 200, "Content-Length: 7", "hello"},
      {"headers.php", "length=3&body=hello", frProtocolError, 200, "Content-Length: 3", "hel"},
      {"headers.php", "length=5x&body=hello", frProtocolError, 0, "", ""},
      {"headers.php", "status=600", frProtocolError, 0, "", ""},
      {"headers.php", "status=99", frProtocolError, 0, "", ""},
      {"big_head.php", "size=60000", frOk, 200, "X-Big: " + std::string(60000, 'a'), "x"},
      {"big_head.php", "size=70000", frProtocolError, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + "?" + c.query);
    TRecordingSink sink;
    EXPECT_EQ(Run(sink, c.script, c.query), c.result);
    EXPECT_EQ(sink.HeadersSent, c.status != 0);
    if (!c.status) continue;
    EXPECT_EQ(sink.status, c.status);
    EXPECT_TRUE(sink.HasHeader(c.header)) << testing::PrintToString(sink.headers).substr(0, 300);
    EXPECT_EQ(sink.body, c.body);
  }
}

TEST_P(PhpBackend, FlushedPieceArrivesBeforeTheScriptEnds) {
  TRecordingSink sink;
  ASSERT_EQ(Run(sink, "stream.php", "ms=1000"), frOk);
  const int64_t end = MonotonicMs();
  EXPECT_EQ(sink.body, "first\nsecond\n");
  ASSERT_GE(sink.first_body_ms, 0);
  // The script is told to use a pause of 1000 ms. Had the client held the first piece back until
  // the end, the difference would be near zero; 700 leaves room for delays.
  EXPECT_GE(end - sink.first_body_ms, 700);
}

TEST_P(PhpBackend, ErrorStreamReachesTheSink) {
  TRecordingSink sink;
  ASSERT_EQ(Run(sink, "stderr.php"), frOk);
  EXPECT_EQ(sink.body, "ok");
  ASSERT_FALSE(sink.stderr_texts.empty());
  EXPECT_NE(sink.stderr_texts[0].find("note from the script"), std::string::npos) << sink.stderr_texts[0];
}

TEST_P(PhpBackend, ScriptSilentPastTheIdleTimeOut) {
  TRecordingSink sink;
  const int64_t start = MonotonicMs();
  EXPECT_EQ(Run(sink, "sleep.php", "s=3", 800), frTimeout);
  // The script sleeps for 3 seconds, so ending before 2500 ms shows that the 800 ms idle limit
  // ended the exchange and not the script.
  EXPECT_LT(MonotonicMs() - start, 2500);
  EXPECT_FALSE(sink.HeadersSent);
}

INSTANTIATE_TEST_SUITE_P(Backends, PhpBackend, testing::Values("php-fpm-unix", "php-fpm-tcp", "php-cgi-tcp"),
                         vt::PhpBackendTest::ParamName);

TEST(PhpBackendStopped, StoppedBackendIsNotReachable) {
  vt::PhpBackend fpm(vt::PhpProgram::kFpm);
  ASSERT_TRUE(fpm.Ready()) << fpm.Log();
  vt::PhpBackend cgi(vt::PhpProgram::kCgi);
  ASSERT_TRUE(cgi.Ready()) << cgi.Log();
  // Copied before the backends stop, because the same addresses are tried again afterwards. The
  // first round proves that they work, so the later failure can be put down to the stop.
  const std::string addrs[] = {fpm.UnixAddress(), fpm.TcpAddress(), cgi.TcpAddress()};
  for (const std::string& a : addrs) {
    TRecordingSink sink;
    EXPECT_EQ(RunFcgiRequest(Addr(a), ScriptParams("stderr.php"), sink, 2000, 10000), frOk) << a;
  }
  fpm.Stop();
  cgi.Stop();
  for (const std::string& a : addrs) {
    TRecordingSink sink;
    EXPECT_EQ(RunFcgiRequest(Addr(a), ScriptParams("stderr.php"), sink, 2000, 10000), frConnectFailed) << a;
  }
}

}  // namespace
