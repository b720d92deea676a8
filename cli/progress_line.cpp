/*
 * Lays out a progress row for a given number of terminal columns, and measures, cuts and escapes
 * text for display. Widths rest on decode, which reads one UTF-8 character; display_width,
 * cut_to_width and display_text step through a string with it and treat an invalid byte as a unit
 * of its own. terminal_columns keeps the last known width until the SIGWINCH handler set up by
 * watch_terminal_width marks it stale. progress_line inserts view.name unescaped, so a name that
 * may hold control bytes has to go through display_text first.
 */
#include "progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>

namespace uploader_cli {

namespace {

// One character of UTF-8 at text[at]: its code point and length, or length 0 when the bytes there
// are no valid sequence (cut, overlong, a surrogate, beyond U+10FFFF).
struct character {
    char32_t code = 0;
    size_t length = 0;
};

character decode(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards only codes past U+10FFFF; like
    // stray continuation bytes, they end in length 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return {};
    }
    if (at + length > text.size())
        return {};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return {};
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 =
        // 0xE9.
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // E0 80 80 has the right shape but gives 0, below its least of 0x800, so it is refused as
    // overlong.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return {};
    return {code, length};
}

// The East Asian Wide and Fullwidth blocks, and the emoji blocks terminals draw two wide.
bool wide(char32_t c) {
    static constexpr char32_t ranges[][2] = {
        {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
        {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
        {0x30000, 0x3FFFD},
    };
    for (const auto& range : ranges) {
        if (c >= range[0] && c <= range[1])
            return true;
    }
    return false;
}

// Combining marks and the zero-width format characters: drawn on the character before.
bool zero_width(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

size_t columns_of(char32_t c) {
    return zero_width(c) ? 0 : wide(c) ? 2 : 1;
}

// Starts true so that the first terminal_columns call asks the terminal without waiting for a
// signal.
std::atomic<bool> width_changed{true};

extern "C" void on_window_change(int) {
    width_changed.store(true, std::memory_order_relaxed);
}

}  // namespace

size_t display_width(const std::string& text) {
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        const character c = decode(text, at);
        width += c.length == 0 ? 1 : columns_of(c.code);
        // An invalid byte has length 0; without the minimum of one the loop would never move past
        // it.
        at += std::max<size_t>(c.length, 1);
    }
    return width;
}

std::string cut_to_width(const std::string& text, size_t columns) {
    size_t width = 0;
    size_t at = 0;
    while (at < text.size()) {
        const character c = decode(text, at);
        const size_t w = c.length == 0 ? 1 : columns_of(c.code);
        // A two-column character that would overrun is left out whole, while combining marks add 0
        // and stay with the last character that fits.
        if (width + w > columns)
            break;
        width += w;
        at += std::max<size_t>(c.length, 1);
    }
    return text.substr(0, at);
}

std::string display_text(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const character c = decode(text, at);
        const bool control = c.length == 1 && (c.code < 0x20 || c.code == 0x7F || c.code == '\\');
        // C1 controls (U+0080 to U+009F) drive terminals as their 8-bit forms do.
        const bool c1 = c.length == 2 && c.code >= 0x80 && c.code <= 0x9F;
        // Escaping goes byte by byte: U+0085, stored as C2 85, becomes \xc2\x85.
        if (c.length == 0 || control || c1) {
            const size_t bytes = std::max<size_t>(c.length, 1);
            for (size_t i = 0; i < bytes; ++i) {
                const auto b = static_cast<unsigned char>(text[at + i]);
                shown += "\\x";
                shown += hex[b >> 4];
                shown += hex[b & 0x0F];
            }
            at += bytes;
            continue;
        }
        shown.append(text, at, c.length);
        at += c.length;
    }
    return shown;
}

std::string progress_line(const progress_view& view, size_t columns) {
    // The last column stays free because filling it can make a terminal wrap; the test keeps 0
    // columns from underflowing.
    const size_t usable = columns > 1 ? columns - 1 : 0;
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", std::clamp(view.percent, 0, 100));
    // The rate and the tail keep their widths while they change, so the line does not jitter.
    std::string rate = view.rate;
    if (rate.size() < 12)
        rate.insert(0, 12 - rate.size(), ' ');
    std::string tail = view.tail;
    if (tail.size() < 16)
        tail.append(16 - tail.size(), ' ');
    const auto bar = [&](size_t cells) {
        // Multiplies first, since filled / bar_cells alone would round down to 0 until the bar is
        // full.
        const size_t filled = std::min(cells, view.filled * cells / bar_cells);
        return "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "]";
    };
    const auto name_in = [&](size_t room) {
        // A cut name ends in "..." so that it is not taken for the whole name.
        if (display_width(view.name) <= room)
            return view.name + std::string(room - display_width(view.name), ' ');
        if (room < 4)
            return std::string(room, ' ');
        // The cut may fall a column short: with room 8 and two-column characters, two fit in the 5
        // columns left, giving 4 + 3 = 7, and the padding below adds the eighth.
        std::string cut = cut_to_width(view.name, room - 3) + "...";
        return cut + std::string(room - display_width(cut), ' ');
    };
    // The widest form that leaves the name at least a few columns.
    const std::string stats[] = {
        std::string(percent) + " " + rate + "  " + tail,
        std::string(percent) + " " + view.rate + " " + view.tail,
        std::string(percent) + " " + view.tail,
        std::string(percent),
    };
    std::string line;
    constexpr size_t name_room = 24;
    constexpr size_t least_name = 8;
    constexpr size_t least_bar = 10;
    const std::string& full = stats[0];
    if (usable >= least_name + 1 + least_bar + 2 + 1 + full.size()) {
        // With 80 columns and a 35-character full, usable is 79 and room 40: the name gets 24 and
        // the bar at most 16 cells.
        const size_t room = usable - full.size() - 4;  // the spaces and the bar's brackets
        const size_t name_width = std::min(name_room, room - least_bar);
        const size_t cells = std::min(bar_cells, room - name_width);
        line = name_in(name_width) + " " + bar(cells) + " " + full;
    } else {
        for (const std::string& s : stats) {
            if (usable >= least_name + 1 + s.size() || &s == &stats[3]) {
                const size_t room = usable > s.size() + 1 ? usable - s.size() - 1 : 0;
                line = name_in(std::min(room, name_room)) + " " + s;
                break;
            }
        }
    }
    // Whatever the forms above gave, the row never passes its last usable column.
    line = cut_to_width(line, usable);
    // The cut above rules out underflow here, and the padding covers what a longer row left in the
    // same place.
    return line + std::string(usable - display_width(line), ' ');
}

size_t terminal_columns(FILE* out) {
    static size_t columns = 80;
    // Cleared before the ioctl, so a resize arriving meanwhile sets it again and the next call
    // asks once more.
    if (width_changed.exchange(false, std::memory_order_relaxed)) {
        winsize size{};
        if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            columns = size.ws_col;
    }
    return columns;
}

void watch_terminal_width() {
    struct sigaction action {};
    action.sa_handler = on_window_change;
    sigemptyset(&action.sa_mask);
    // Lets interrupted reads resume after a resize; poll still returns EINTR, on which
    // list_reader::wait polls again.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, nullptr);
}

}  // namespace uploader_cli
