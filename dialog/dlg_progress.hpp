// The progress window of vldialog: a script's output arrives on standard
// input, each line goes to a log view, phase lines move the bar, error
// markers make the run fail. Called by the main body for --progress once GTK
// is initialised. The feed routines above RunProgress are pure (no GTK) so
// they can be checked on their own.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// "59s" below a minute, else "1m 00s", "2m 05s".
std::string FormatDuration(int64_t seconds);

// Drops every byte from ESC up to and including the next ASCII letter, and
// every carriage return.
std::string StripAnsi(std::string_view line);

// What one line of the feed means.
struct TFeedLine {
  bool Ignored = false;  // blank once cleaned: no effect at all
  std::string Cleaned;   // for the log, untrimmed; a long line shows its ends around a mark
  bool Error = false;
  bool Phase = false;
  std::string PhaseText;  // label of a phase line, plain text
};

// The longest line the log shows whole.
inline constexpr size_t kFeedLineBytes = 64 * 1024;

// Splits a byte stream at line feeds and reads each line while it arrives:
// escape sequences and carriage returns are dropped on the way and the
// markers are looked for in all of the line, however long. Only what is kept
// for showing is bounded: the line's first and last bytes around a mark that
// counts the bytes left out, and the start of a phase label.
class TFeedReader {
 public:
  using TOnLine = std::function<void(const TFeedLine&)>;
  explicit TFeedReader(std::string phase_marker, size_t max_line = kFeedLineBytes);
  void Feed(std::string_view bytes, const TOnLine& on_line);
  // End of input: the piece after the last line feed, when there is one.
  void Finish(const TOnLine& on_line);

 private:
  void Add(std::string_view raw);
  void Show(std::string_view clean);
  TFeedLine Take();
  std::string marker_;
  size_t max_line_;
  bool started_ = false;  // a byte of the current line has come
  bool escape_ = false;   // inside an escape sequence
  bool blank_ = true;     // nothing but white space so far
  bool error_ = false;
  bool cut_ = false;   // past max_line_: head_ and tail_ are the ends
  size_t bytes_ = 0;   // cleaned bytes of the line
  std::string clean_;  // the piece being read, cleaned
  std::string head_;
  std::string tail_;
  std::string lead_;   // from the first byte that is not white space, bounded
  std::string carry_;  // the last bytes searched, for a marker across pieces
};

// One whole line, as the reader reads it.
TFeedLine ReadFeedLine(std::string_view line, std::string_view phase_marker);

// The bar while phases run: "3 / 4" and 0.75 (at most 1.0).
std::string PhaseCountText(int32_t phases, int32_t total);
double PhaseFraction(int32_t phases, int32_t total);
// The once-a-second bar text: spinner, counts, phase time and, after 20
// quiet seconds, the quiet note.
std::string ProgressStatusText(int32_t ticks, int32_t phases, int32_t total, int64_t phase_seconds,
                               int64_t quiet_seconds);

void RunProgress();
void AppendLog(const std::string& text);
void HandleProgressLine(const TFeedLine& line);
gboolean OnProgressTick(gpointer data);
gboolean OnProgressDelete(GtkWidget* window, GdkEvent* event, gpointer data);
