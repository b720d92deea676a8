// The progress line of uploader-cli: one terminal row, however wide the terminal is and whatever
// a file's name holds. Pure text functions (any thread) and the terminal's width, which follows
// a resize.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace uploader_cli {

// Columns a terminal gives the UTF-8 text: East Asian wide and fullwidth characters take two,
// combining marks none, every other character one. A byte that starts no valid sequence counts
// as one column (display_text never lets one through).
size_t display_width(const std::string& text);

// The longest start of text that fits in columns, cut between characters, never inside one.
std::string cut_to_width(const std::string& text, size_t columns);

// Text as it may stand on a terminal row: control bytes, the backslash and every byte outside a
// valid UTF-8 sequence become "\xNN", so a name can neither drive the terminal nor print invalid
// bytes.
std::string display_text(const std::string& text);

// What the line shows of one file.
struct progress_view {
    std::string name;   // as display_text gives it
    int percent = 0;    // 0 to 100
    size_t filled = 0;  // of bar_cells, see progress_line
    std::string rate;   // "1.2 MiB/s"
    std::string tail;   // "ETA 00:12" or "retry 1/3 in 5 s"
};

// The cells of the bar at full width; progress_line may draw fewer and scales filled to them.
inline constexpr size_t bar_cells = 30;

// The row for a terminal of columns columns: at most columns - 1 wide (a row that fills the last
// column makes some terminals wrap on the next carriage return), padded with spaces to that
// width, so that a shorter line overwrites a longer one. The name and the bar give way first,
// then the rate and the tail.
std::string progress_line(const progress_view& view, size_t columns);

// The width of the terminal out writes to, read again after each SIGWINCH; 80 when out is no
// terminal or says nothing. watch_terminal_width must have run for a resize to be seen.
size_t terminal_columns(FILE* out);

// Installs the SIGWINCH handler. Once, from main, before any other thread exists.
void watch_terminal_width();

}  // namespace uploader_cli
