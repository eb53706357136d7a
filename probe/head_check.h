#pragma once

// Following a response head as its bytes arrive, so that a reply that can never become a head
// the parser takes is refused at its first wrong byte instead of at the deadline. Pure, header
// only (the fuzzer compiles the read without the probe's library).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace probe::detail {

// Looks at each byte of a head once, in order, and refuses exactly what Beast 1.81's response
// parser refuses in a head, as soon as one byte shows it: a status line that is not
// `HTTP/1.0` or `HTTP/1.1`, a space, three digits and a space (or, as much firmware sends, the
// three digits and CRLF at once), a control byte in the reason phrase, a field name that is not a
// token, a control byte (other than a tab) in a field value, a CR not followed by LF, or a line
// that ends in LF alone. Everything it lets through still goes to the parser, which has the last
// word (a bad Content-Length, for one, is only seen there).
class HeadCheck {
  public:
    // Checks text[checked(), text.size()), text being the head read so far (the same bytes as
    // before, and more). Returns why the bytes cannot be a head, or nullptr: then done() tells
    // whether the head's blank line has been seen, and size() is the head's length.
    const char* check(std::string_view text) {
        while (at_ < text.size() && state_ != State::done) {
            if (const char* flaw = step(static_cast<unsigned char>(text[at_]))) return flaw;
            ++at_;
        }
        return nullptr;
    }
    bool done() const { return state_ == State::done; }
    std::size_t size() const { return at_; }      // bytes checked: the whole head once done()
    std::size_t lines() const { return lines_; }  // the line ends seen

  private:
    enum class State : std::uint8_t {
        version,      // within "HTTP/1." and the minor digit
        version_end,  // the space after the version
        status,       // the three digits
        status_end,   // the space before the reason phrase, or CR without one
        reason,
        line_cr,     // a CR seen: LF must follow
        line_start,  // a new line: a field, a folded value, or the blank line
        blank_cr,    // the blank line's CR seen
        name,
        value,
        done,
    };

    static bool is_token(unsigned char c) {
        if (c >= '0' && c <= '9') return true;
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
               std::string_view::npos;
    }
    // A byte of a reason phrase or field value: tab, space, visible ASCII, or any byte of 0x80
    // and above (obs-text).
    static bool is_text(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

    const char* step(unsigned char c) {
        constexpr std::string_view version = "HTTP/1.";
        switch (state_) {
            case State::version:
                if (index_ < version.size()) {
                    if (c != static_cast<unsigned char>(version[index_])) {
                        return "the reply does not begin with an HTTP/1 status line";
                    }
                    ++index_;
                    return nullptr;
                }
                if (c != '0' && c != '1') return "the reply's HTTP version is not 1.0 or 1.1";
                state_ = State::version_end;
                return nullptr;
            case State::version_end:
                if (c != ' ') return "the reply does not begin with an HTTP/1 status line";
                state_ = State::status;
                index_ = 0;
                return nullptr;
            case State::status:
                if (c < '0' || c > '9') return "the status code is not three digits";
                if (++index_ == 3) state_ = State::status_end;
                return nullptr;
            case State::status_end:
                if (c == ' ') {
                    state_ = State::reason;
                    return nullptr;
                }
                if (c == '\r') {
                    state_ = State::line_cr;
                    folds_ = false;
                    return nullptr;
                }
                return "the status code is not three digits";
            case State::reason:
            case State::value:
                if (c == '\r') {
                    folds_ = state_ == State::value;
                    state_ = State::line_cr;
                    return nullptr;
                }
                if (c == '\n') return "a line of the header ends in LF without CR";
                if (!is_text(c)) return "a control byte in the header";
                return nullptr;
            case State::line_cr:
            case State::blank_cr:
                if (c != '\n') return "a CR in the header without LF after it";
                ++lines_;
                state_ = state_ == State::blank_cr ? State::done : State::line_start;
                return nullptr;
            case State::line_start:
                if (c == '\r') {
                    state_ = State::blank_cr;
                    return nullptr;
                }
                if (c == ' ' || c == '\t') {
                    if (!folds_) return "a header line begins with a space, continuing no field";
                    state_ = State::value;  // obs-fold: the value goes on
                    return nullptr;
                }
                if (c == '\n') return "a line of the header ends in LF without CR";
                if (c == ':' || !is_token(c)) return "a header field's name is not a token";
                state_ = State::name;
                return nullptr;
            case State::name:
                if (c == ':') {
                    state_ = State::value;
                    return nullptr;
                }
                if (c == '\n') return "a line of the header ends in LF without CR";
                if (!is_token(c)) return "a header field's name is not a token";
                return nullptr;
            case State::done:
                return nullptr;
        }
        return nullptr;
    }

    State state_ = State::version;
    std::size_t at_ = 0;
    std::size_t index_ = 0;
    std::size_t lines_ = 0;
    bool folds_ = false;  // the line before was a field: a line beginning with a space goes on
};

}  // namespace probe::detail
