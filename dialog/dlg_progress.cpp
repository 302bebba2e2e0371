/*
 * Shows lines arriving on standard input as a log with a phase label and a bar. ReadInput passes
 * bytes to a TFeedReader, which cuts and cleans the lines; HandleProgressLine updates the widgets
 * and adds each line to a batch, which FlushLog moves into the text view. A timer and an input
 * watch both read, but only the timer and the end of the run flush. The state sits in the one
 * TProgress behind P() and is used from the main loop without locks. Once Ended is set, reading
 * stops and the window may close.
 */
#include "dlg_progress.hpp"

#include "common/clock.hpp"
#include "dlg_gtk.hpp"
#include "dlg_state.hpp"
#include "dlg_text.hpp"
#include "dlg_theme.hpp"
#include "dlg_widgets.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace {

const int kMaxLogLines = 10000;
const size_t kReadBytes = 4096;
// Input is also read as soon as it arrives, above the text view's background
// layout and below redraws: a fast writer is never left waiting for a tick,
// the window still redraws while it writes, and the log's layout catches up
// once the writer pauses. One call reads at most a slice, so events and
// redraws come in between.
const gint kReadPriority = GDK_PRIORITY_REDRAW + 1;
const size_t kSliceBytes = 256 * 1024;
// The view lays out every new line on its next draw, time in which nothing
// is read. So a tick brings at most this many lines into the log; a flood
// of more is shown once a second.
const int kLiveLines = 1000;
const int64_t kFloodFlushMs = 1000;
const int64_t kQuietSeconds = 20;
const char* const kSpinner[] = {"\u25D0", "\u25D3", "\u25D1", "\u25D2"};
const char* const kTriangle = "\u25B6";
const char* const kErrorMarkers[] = {"Install stopped in", "FATAL"};
// Byte length of "Install stopped in", the longest of kErrorMarkers. It must grow with any longer
// marker, or one split across two reads could be missed.
const size_t kLongestMarker = 18;
// A phase label shows the start of its line only.
const size_t kPhaseTextBytes = 4096;

struct TProgress {
  bool Ended = false;
  // Set by an error marker or a failed read and not reset afterwards; it decides the exit code.
  bool Error = false;
  int32_t Phases = 0;
  // Timer calls of 100 ms each, so ten make about a second.
  int32_t Ticks = 0;
  int64_t PhaseStartMs = 0;
  // Time of the last line that was not blank; the quiet time counts from here.
  int64_t LastLineMs = 0;
  TFeedReader Lines{kTriangle};
  std::string LogBatch;  // appended lines not yet in the buffer
  // The trimming code finds lines by their line feeds, so this count must match those in LogBatch.
  int BatchLines = 0;
  bool BatchReplacesLog = false;  // the batch alone fills the log
  int64_t LastFlushMs = 0;
  GtkWidget* PhaseLabel = nullptr;
  GtkWidget* Bar = nullptr;
  GtkWidget* LogView = nullptr;
  GtkTextBuffer* Log = nullptr;
  GtkWidget* Close = nullptr;
};

TProgress& P() {
  static TProgress p;
  return p;
}

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view TrimStart(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimStart(s);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a cut back so that it does not split a UTF-8 character: with a three-byte character at
// offsets 4 to 6, n = 5 or 6 gives 4. An n at or past the end comes back unchanged.
size_t CharStartAtOrBefore(std::string_view s, size_t n) {
  while (n > 0 && n < s.size() && IsContinuation(s[n])) --n;
  return n;
}

// StripAnsi over a line that comes in pieces: `escape` carries an open
// sequence from one piece to the next.
void StripAnsiInto(std::string_view in, bool& escape, std::string& out) {
  for (const char c : in) {
    if (escape) {
      // The sequence ends with its first letter, which is dropped too: of ESC "[31m" followed by
      // "ok", only "ok" remains.
      escape = !IsLetter(c);
    } else if (c == '\x1b') {
      escape = true;
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
}

int64_t SecondsSince(int64_t ms) { return (MonotonicMs() - ms) / 1000; }

GtkProgressBar* Bar() { return reinterpret_cast<GtkProgressBar*>(P().Bar); }

void SetPhaseMarkup(const std::string& markup) {
  WrapAnywhere(P().PhaseLabel, markup);
  Gtk().gtk_label_set_markup(reinterpret_cast<GtkLabel*>(P().PhaseLabel), markup.c_str());
}

void TrimLog() {
  const auto& g = Gtk();
  // The buffer ends with a line feed, so its last line is empty.
  const int lines = g.gtk_text_buffer_get_line_count(P().Log) - 1;
  if (lines <= kMaxLogLines) return;
  GtkTextIter start, cut;
  g.gtk_text_buffer_get_start_iter(P().Log, &start);
  g.gtk_text_buffer_get_iter_at_line(P().Log, &cut, lines - kMaxLogLines);
  g.gtk_text_buffer_delete(P().Log, &start, &cut);
}

// Drops the oldest lines of the batch once it holds twice the log, so a
// flood between two ticks stays bounded; each byte is dropped once.
void CapBatch() {
  TProgress& p = P();
  if (p.BatchLines < 2 * kMaxLogLines) return;
  size_t pos = 0;
  // Each step lands just after a line feed, so pos ends at the first line to keep: of 20000 lines
  // the oldest 10000 go.
  for (int n = 0; n < p.BatchLines - kMaxLogLines; ++n) pos = p.LogBatch.find('\n', pos) + 1;
  p.LogBatch.erase(0, pos);
  p.BatchLines = kMaxLogLines;
  // The dropped lines were newer than the whole log, so nothing already in the buffer may stay in
  // front of this batch.
  p.BatchReplacesLog = true;
}

// A batch of the log's size or more replaces it: only its last lines are kept.
void KeepBatchTail() {
  TProgress& p = P();
  if (p.BatchLines < kMaxLogLines && !p.BatchReplacesLog) return;
  // Walks back from the final line feed to the one before the first kept line. With a limit of 2
  // and "a\nb\nc\n", pos goes 5, 3, 1 and "b\nc\n" remains. Having more lines than the limit
  // guarantees that this line feed exists.
  if (p.BatchLines > kMaxLogLines) {
    size_t pos = p.LogBatch.size() - 1;  // the batch ends with a line feed
    for (int n = 0; n < kMaxLogLines; ++n) pos = p.LogBatch.rfind('\n', pos - 1);
    p.LogBatch.erase(0, pos + 1);
  }
  GtkTextIter start, end;
  Gtk().gtk_text_buffer_get_start_iter(p.Log, &start);
  Gtk().gtk_text_buffer_get_end_iter(p.Log, &end);
  Gtk().gtk_text_buffer_delete(p.Log, &start, &end);
}

// Lines of one tick reach the buffer together: one insert, at most one
// delete and one scroll per tick instead of per line.
void FlushLog() {
  TProgress& p = P();
  if (p.LogBatch.empty()) return;
  const auto& g = Gtk();
  // Reads BatchLines and BatchReplacesLog, so it has to run before they are reset.
  KeepBatchTail();
  p.BatchLines = 0;
  p.BatchReplacesLog = false;
  p.LastFlushMs = MonotonicMs();
  GtkTextIter end;
  g.gtk_text_buffer_get_end_iter(p.Log, &end);
  // The insert below goes to the cursor, which a click in the view may have moved.
  g.gtk_text_buffer_place_cursor(p.Log, &end);
  const int first = g.gtk_text_buffer_get_line_count(p.Log) - 1;  // the buffer ends with a line feed
  g.gtk_text_buffer_insert_at_cursor(p.Log, p.LogBatch.data(), static_cast<gint>(p.LogBatch.size()));
  CharWrapLongLines(p.Log, first, p.LogBatch);
  p.LogBatch.clear();
  TrimLog();
  // The cursor moved along with the inserted text, so scrolling to its mark shows the newest line.
  g.gtk_text_view_scroll_mark_onscreen(reinterpret_cast<GtkTextView*>(p.LogView), g.gtk_text_buffer_get_insert(p.Log));
}

void FinishRun() {
  TProgress& p = P();
  const auto& g = Gtk();
  p.Ended = true;
  // Flushes regardless of the tick's limits, so the last lines are in the log when the final
  // message appears.
  FlushLog();
  if (p.Error) {
    g.gtk_progress_bar_set_text(Bar(), "Stopped");
    SetPhaseMarkup("<span foreground=\"#d33\"><b>Stopped with an error \u2014 see the last lines below</b></span>");
  } else {
    g.gtk_progress_bar_set_fraction(Bar(), 1.0);
    g.gtk_progress_bar_set_text(Bar(), "Done");
    SetPhaseMarkup("<b>Finished</b>");
  }
  g.gtk_widget_set_sensitive(p.Close, TRUE);
  g.gtk_button_set_label(reinterpret_cast<GtkButton*>(p.Close), "_Close");
  Dlg().ExitCode = p.Error ? 1 : 0;
  // After an error the window stays open even with --auto-close, so its lines can still be read.
  if (Dlg().Opt.AutoClose && !p.Error) g.gtk_main_quit();
}

enum class TRead { kData, kWait, kEnd };

// Standard input is shared with the caller: it is polled, never switched
// to non-blocking mode.
TRead ReadInput() {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  // A timeout of zero returns at once, so the main loop is not held up when there is no input.
  const int ready = ::poll(&pfd, 1, 0);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return TRead::kWait;
  if (ready < 0 || (pfd.revents & POLLNVAL)) {
    P().Error = true;
    return TRead::kEnd;
  }
  char buf[kReadBytes];
  // One read per poll: a second one without polling again could block. A hang-up also leads here,
  // and read then returns the remaining bytes first and 0 at the end.
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n > 0) {
    P().Lines.Feed(std::string_view(buf, static_cast<size_t>(n)), HandleProgressLine);
    return TRead::kData;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return TRead::kWait;
  if (n < 0) P().Error = true;
  return TRead::kEnd;
}

void UpdateStatusText() {
  const TProgress& p = P();
  const int32_t total = Dlg().Opt.Total;
  // Updates on every tenth tick, about once a second, and only when a total is known and a phase
  // has begun.
  if (p.Ticks % 10 != 0 || total <= 0 || p.Phases <= 0) return;
  const std::string text =
      ProgressStatusText(p.Ticks, p.Phases, total, SecondsSince(p.PhaseStartMs), SecondsSince(p.LastLineMs));
  Gtk().gtk_progress_bar_set_text(Bar(), text.c_str());
}

// Reads up to one slice; what is left is read by the input watch or the
// next tick.
void ReadSlice() {
  TProgress& p = P();
  // The timer and the watch both come here; after the end neither may read again or finish a
  // second time.
  if (p.Ended) return;
  // Grows by the full buffer size even after a short read, so a slice is at most 256 KiB / 4 KiB =
  // 64 reads, however small the pieces are.
  size_t taken = 0;
  TRead r = TRead::kData;
  while (taken < kSliceBytes && (r = ReadInput()) == TRead::kData) taken += kReadBytes;
  if (r != TRead::kEnd) return;
  // The input may end without a line feed; the open line must be handled before FinishRun flushes
  // the log and sets the exit code.
  p.Lines.Finish(HandleProgressLine);
  FinishRun();
}

gboolean OnInputReady(gint, GIOCondition, gpointer) {
  ReadSlice();
  // FALSE removes the watch. Input at its end stays ready, so a watch left in place would fire
  // without pause.
  return P().Ended ? FALSE : TRUE;
}

void OnCloseClicked(GtkWidget*, gpointer) { Gtk().gtk_main_quit(); }

GtkWidget* NewLogView() {
  const auto& g = Gtk();
  TProgress& p = P();
  GtkWidget* scroll = g.gtk_scrolled_window_new(nullptr, nullptr);
  NoFocus(scroll);
  g.gtk_scrolled_window_set_policy(reinterpret_cast<GtkScrolledWindow*>(scroll), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
  g.gtk_widget_set_vexpand(scroll, TRUE);
  p.LogView = g.gtk_text_view_new();
  auto* view = reinterpret_cast<GtkTextView*>(p.LogView);
  g.gtk_text_view_set_editable(view, FALSE);
  g.gtk_text_view_set_cursor_visible(view, FALSE);
  g.gtk_text_view_set_monospace(view, TRUE);
  g.gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
  // The view owns the buffer; this pointer is borrowed and holds no reference.
  p.Log = g.gtk_text_view_get_buffer(view);
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(scroll), p.LogView);
  return scroll;
}

GtkWidget* ButtonRow() {
  const auto& g = Gtk();
  GtkWidget* row = g.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  auto* box = reinterpret_cast<GtkBox*>(row);
  g.gtk_box_pack_start(box, NewThemeButton(), FALSE, FALSE, 0);
  P().Close = NewButton("Working\u2026");
  // Stays disabled until FinishRun enables and relabels it.
  g.gtk_widget_set_sensitive(P().Close, FALSE);
  ConnectSignal(P().Close, "clicked", OnCloseClicked);
  g.gtk_box_pack_end(box, P().Close, FALSE, FALSE, 0);
  return row;
}

GtkWidget* NewBar() {
  const auto& g = Gtk();
  P().Bar = g.gtk_progress_bar_new();
  g.gtk_progress_bar_set_show_text(Bar(), TRUE);
  const int32_t total = Dlg().Opt.Total;
  // Without a total the bar pulses: no count and no percentage on it.
  g.gtk_progress_bar_set_text(Bar(), total > 0 ? PhaseCountText(0, total).c_str() : "");
  return P().Bar;
}

}  // namespace

std::string FormatDuration(int64_t seconds) {
  char buf[64];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "s", seconds);
  } else {
    // The precision pads seconds to two digits: 65 gives "1m 05s". There is no hour unit, so 3600
    // gives "60m 00s".
    std::snprintf(buf, sizeof buf, "%" PRId64 "m %.2" PRId64 "s", seconds / 60, seconds % 60);
  }
  return buf;
}

std::string StripAnsi(std::string_view line) {
  std::string out;
  bool escape = false;
  StripAnsiInto(line, escape, out);
  return out;
}

// A limit below 2 is raised to 2, so that the head and the tail each get at least one byte.
TFeedReader::TFeedReader(std::string phase_marker, size_t max_line)
    : marker_(std::move(phase_marker)), max_line_(max_line < 2 ? 2 : max_line) {}

// Bounds the memory of a long line. Up to max_line_ bytes it stays whole in head_; beyond that
// head_ keeps the first half and tail_ follows the end. With a limit of 10, "abcdefghijkl" leaves
// "abcde" in head_ and "fghijkl" in tail_.
void TFeedReader::Show(std::string_view clean) {
  if (!cut_) {
    head_.append(clean);
    if (head_.size() <= max_line_) return;
    cut_ = true;
    // Copied before the resize below cuts these bytes off head_.
    tail_.assign(head_, max_line_ / 2, std::string::npos);
    head_.resize(CharStartAtOrBefore(head_, max_line_ / 2));
  } else {
    tail_.append(clean);
  }
  const size_t keep = max_line_ - max_line_ / 2;
  // Trims only at twice the needed size, so bytes are not moved on each call and the cost stays in
  // proportion to the input.
  if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
}

void TFeedReader::Add(std::string_view raw) {
  if (raw.empty()) return;
  // Set even if stripping leaves nothing, so Finish still hands over a last line made of escape
  // sequences only.
  started_ = true;
  clean_.clear();
  StripAnsiInto(raw, escape_, clean_);
  std::string_view clean = clean_;
  if (clean.empty()) return;
  bytes_ += clean.size();
  Show(clean);
  if (!error_) {
    // Up to 17 bytes of earlier text stay in front of the new piece, so a marker that arrives as
    // "FA" and "TAL" is still found.
    carry_.append(clean);
    for (const char* m : kErrorMarkers) error_ = error_ || carry_.find(m) != std::string::npos;
    if (carry_.size() >= kLongestMarker) carry_.erase(0, carry_.size() - (kLongestMarker - 1));
  }
  // Leading white space is skipped across pieces, so lead_ begins with the first visible byte and
  // the marker may be indented.
  if (blank_) {
    while (!clean.empty() && IsWhite(clean.front())) clean.remove_prefix(1);
    blank_ = clean.empty();
  }
  const size_t lead_cap = std::max(kPhaseTextBytes, marker_.size()) + 1;  // one more: seen to be cut
  if (!blank_ && lead_.size() < lead_cap) lead_.append(clean.substr(0, lead_cap - lead_.size()));
}

TFeedLine TFeedReader::Take() {
  TFeedLine f;
  f.Ignored = blank_;
  if (!cut_) {
    f.Cleaned = std::move(head_);
  } else {
    const size_t keep = max_line_ - max_line_ / 2;
    // tail_ can hold up to twice `keep`; only the end is shown, moved forward to the start of a
    // character.
    size_t from = tail_.size() > keep ? tail_.size() - keep : 0;
    while (from < tail_.size() && IsContinuation(tail_[from])) ++from;
    const std::string_view tail = std::string_view(tail_).substr(from);
    // The count is what neither part shows: for "abcdefghijkl" with a limit of 10 the tail is
    // "hijkl", and 12 - 5 - 5 = 2 bytes are left out.
    f.Cleaned = head_ + " [\u2026 " + std::to_string(bytes_ - head_.size() - tail.size()) + " bytes left out \u2026] " +
                std::string(tail);
  }
  if (!f.Ignored) {
    f.Error = error_;
    // An empty marker matches at once, so each line that is not blank then counts as a phase.
    if (std::string_view(lead_).substr(0, marker_.size()) == marker_) {
      f.Phase = true;
      const bool lead_cut = lead_.size() > std::max(kPhaseTextBytes, marker_.size());
      std::string text = lead_.substr(0, CharStartAtOrBefore(lead_, lead_cut ? kPhaseTextBytes : lead_.size()));
      const size_t triangle = text.find(kTriangle);
      if (triangle != std::string::npos) text.erase(triangle, std::string_view(kTriangle).size());
      f.PhaseText = std::string(Trim(text)) + (lead_cut ? "\u2026" : "");
    }
  }
  // Clears escape_ too, so a sequence broken off at the end of a line does not swallow the next
  // one.
  started_ = escape_ = error_ = cut_ = false;
  blank_ = true;
  bytes_ = 0;
  // head_ may have been moved from above; clearing gives it a known value again.
  head_.clear();
  tail_.clear();
  lead_.clear();
  carry_.clear();
  return f;
}

void TFeedReader::Feed(std::string_view bytes, const TOnLine& on_line) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      // The rest has no line feed yet and waits in the reader for the next call or for Finish.
      Add(bytes);
      return;
    }
    Add(bytes.substr(0, lf));
    bytes.remove_prefix(lf + 1);
    on_line(Take());
  }
}

void TFeedReader::Finish(const TOnLine& on_line) {
  // After a final line feed Take has cleared started_, so no extra empty line is reported.
  if (started_) on_line(Take());
}

// Runs a fresh reader over one text. If it holds several lines the last one wins; if it is empty
// no callback runs and the result stays Ignored.
TFeedLine ReadFeedLine(std::string_view line, std::string_view phase_marker) {
  TFeedReader reader{std::string(phase_marker)};
  TFeedLine f;
  f.Ignored = true;
  reader.Feed(line, [&](const TFeedLine& l) { f = l; });
  reader.Finish([&](const TFeedLine& l) { f = l; });
  return f;
}

std::string PhaseCountText(int32_t phases, int32_t total) {
  return std::to_string(phases) + " / " + std::to_string(total);
}

double PhaseFraction(int32_t phases, int32_t total) {
  if (total < 1) return 0.0;
  const double f = static_cast<double>(phases) / static_cast<double>(total);
  // More phases than announced stop at a full bar: 3 of 4 gives 0.75, 5 of 4 gives 1.0.
  return f > 1.0 ? 1.0 : f;
}

std::string ProgressStatusText(int32_t ticks, int32_t phases, int32_t total, int64_t phase_seconds,
                               int64_t quiet_seconds) {
  // Updates come ten ticks apart, so each moves the spinner one step: ticks 10, 20, 30, 40 pick
  // entries 1, 2, 3, 0.
  std::string text = std::string(kSpinner[(ticks / 10) % 4]) + " " + PhaseCountText(phases, total) + " \u00B7 " +
                     FormatDuration(phase_seconds);
  if (quiet_seconds >= kQuietSeconds) text += " \u00B7 still working, quiet for " + FormatDuration(quiet_seconds);
  return text;
}

// Touches only the batch; the view gets the text at the next FlushLog.
void AppendLog(const std::string& text) {
  P().LogBatch += DisplayText(text);
  P().LogBatch += '\n';
  ++P().BatchLines;
  CapBatch();
}

void HandleProgressLine(const TFeedLine& f) {
  TProgress& p = P();
  // Blank lines neither enter the log nor restart the quiet time.
  if (f.Ignored) return;
  const auto& g = Gtk();
  const int32_t total = Dlg().Opt.Total;
  p.LastLineMs = MonotonicMs();
  AppendLog(f.Cleaned);
  if (f.Error) p.Error = true;
  if (f.Phase) {
    ++p.Phases;
    p.PhaseStartMs = p.LastLineMs;
    SetPhaseMarkup("<b>" + EscapeMarkup(DisplayText(f.PhaseText)) + "</b>");
    if (total < 1) {
      g.gtk_progress_bar_pulse(Bar());
    } else {
      g.gtk_progress_bar_set_fraction(Bar(), PhaseFraction(p.Phases, total));
      g.gtk_progress_bar_set_text(Bar(), PhaseCountText(p.Phases, total).c_str());
    }
  } else if (total == 0) {
    g.gtk_progress_bar_pulse(Bar());
  }
}

gboolean OnProgressTick(gpointer) {
  TProgress& p = P();
  if (p.Ended) return FALSE;
  ++p.Ticks;
  UpdateStatusText();
  ReadSlice();
  // Ended is tested again because ReadSlice may have finished the run, in which case FinishRun has
  // already flushed.
  if (!p.Ended && (p.BatchLines <= kLiveLines || MonotonicMs() - p.LastFlushMs >= kFloodFlushMs)) FlushLog();
  return p.Ended ? FALSE : TRUE;
}

gboolean OnProgressDelete(GtkWidget*, GdkEvent*, gpointer) {
  // TRUE stops GTK from destroying the window, so it cannot be closed while input is still
  // expected.
  if (!P().Ended) return TRUE;
  Gtk().gtk_main_quit();
  return FALSE;
}

void RunProgress() {
  const auto& g = Gtk();
  TDialogOptions& o = Dlg().Opt;
  TProgress& p = P();
  // The clocks start together here; left at zero, the first durations would count from the origin
  // of the monotonic clock.
  p.PhaseStartMs = p.LastLineMs = p.LastFlushMs = MonotonicMs();
  // Replaces the reader built with the default marker, before any input is read, since
  // --phase-match may have set another.
  p.Lines = TFeedReader(o.PhaseMarker);
  if (o.Title.empty()) o.Title = "Working\u2026";
  GtkWidget* window = NewDialogWindow(o.Title, 640, 420);
  GtkWidget* column = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  auto* box = reinterpret_cast<GtkBox*>(column);
  g.gtk_container_add(reinterpret_cast<GtkContainer*>(window), column);
  // Long texts scroll in their place: the window keeps to the screen.
  GtkWidget* head = g.gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  g.gtk_box_pack_start(reinterpret_cast<GtkBox*>(head),
                       NewWrappedText("<span size=\"large\"><b>" + EscapeMarkup(DisplayText(o.Title)) + "</b></span>"),
                       FALSE, FALSE, 0);
  if (!o.Text.empty()) {
    GtkWidget* sub = NewWrappedText(EscapeMarkup(DisplayText(o.Text)));
    AddStyleClass(sub, "vl-sub");
    g.gtk_box_pack_start(reinterpret_cast<GtkBox*>(head), sub, FALSE, FALSE, 0);
  }
  p.PhaseLabel = NewMarkupLabel("<b>Starting\u2026</b>", true);
  for (GtkWidget* part : {head, p.PhaseLabel}) {
    GtkWidget* scroller = ScrollWhenTall(part);
    g.gtk_widget_set_vexpand(scroller, FALSE);
    g.gtk_box_pack_start(box, scroller, FALSE, FALSE, 0);
  }
  g.gtk_box_pack_start(box, NewBar(), FALSE, FALSE, 0);
  g.gtk_box_pack_start(box, NewLogView(), TRUE, TRUE, 0);
  g.gtk_box_pack_end(box, ButtonRow(), FALSE, FALSE, 0);
  ConnectSignal(window, "delete-event", OnProgressDelete);
  g.g_timeout_add(100, OnProgressTick, nullptr);
  // G_IO_HUP wakes the watch when the writer closes without sending more, so the end need not wait
  // for a tick.
  g.g_unix_fd_add_full(kReadPriority, STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                       OnInputReady, nullptr, nullptr);
  ShowDialogWindow(window);
  g.gtk_main();
}
