// The formatting engine under the bounds-checked print functions.  A
// table-driven state machine reads the format; integers, characters, strings
// and pointers are converted here without allocating, floating point goes
// to the C library with a buffer sized in advance, and every byte passes
// through an output stream that can never run past the end of the buffer.
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "umd/utils/secure/securec.h"

namespace {

// The value of a state is its column in kTransitions and ST_COUNT sizes the rows, so a state added
// or moved here needs its column moved with it. The state says what the last character was taken
// as. Only ST_NORMAL and ST_TYPE may be current when the format ends, so "abc%5" is refused.
enum State : unsigned char {
    ST_NORMAL,
    ST_PERCENT,
    ST_FLAG,
    ST_WIDTH,
    ST_DOT,
    ST_PRECISION,
    ST_SIZE,
    ST_TYPE,
    ST_INVALID,
    ST_COUNT
};

// These values are the row numbers of kTransitions and must keep its order. '0' has a class apart
// from the other digits because its meaning depends on the state: in "%05d" it comes right after
// the percent and is a flag, in "%10d" it follows a width digit and belongs to the number.
enum CharClass : unsigned char {
    CL_OTHER,
    CL_PERCENT,
    CL_DOT,
    CL_STAR,
    CL_ZERO,
    CL_DIGIT,
    CL_FLAG,
    CL_SIZE,
    CL_CONVERSION,
    CL_COUNT
};

// Next state by character class (rows) and current state (columns).
constexpr State kTransitions[CL_COUNT][ST_COUNT] = {
    // normal     percent      flag         width        dot           precision     size        type        invalid
    {ST_NORMAL, ST_INVALID, ST_INVALID, ST_INVALID, ST_INVALID, ST_INVALID, ST_INVALID, ST_NORMAL, ST_NORMAL},     // other
    {ST_PERCENT, ST_NORMAL, ST_INVALID, ST_INVALID, ST_INVALID, ST_INVALID, ST_INVALID, ST_PERCENT, ST_NORMAL},    // %
    {ST_NORMAL, ST_DOT, ST_DOT, ST_DOT, ST_INVALID, ST_INVALID, ST_INVALID, ST_NORMAL, ST_NORMAL},                 // .
    {ST_NORMAL, ST_WIDTH, ST_WIDTH, ST_INVALID, ST_PRECISION, ST_INVALID, ST_INVALID, ST_NORMAL, ST_NORMAL},       // *
    {ST_NORMAL, ST_FLAG, ST_FLAG, ST_WIDTH, ST_PRECISION, ST_PRECISION, ST_INVALID, ST_NORMAL, ST_NORMAL},         // 0
    {ST_NORMAL, ST_WIDTH, ST_WIDTH, ST_WIDTH, ST_PRECISION, ST_PRECISION, ST_INVALID, ST_NORMAL, ST_NORMAL},       // 1-9
    {ST_NORMAL, ST_FLAG, ST_FLAG, ST_FLAG, ST_INVALID, ST_INVALID, ST_INVALID, ST_NORMAL, ST_NORMAL},              // flag
    {ST_NORMAL, ST_SIZE, ST_SIZE, ST_SIZE, ST_SIZE, ST_SIZE, ST_SIZE, ST_NORMAL, ST_NORMAL},                       // size
    {ST_NORMAL, ST_TYPE, ST_TYPE, ST_TYPE, ST_TYPE, ST_TYPE, ST_TYPE, ST_NORMAL, ST_NORMAL},                       // conversion
};

// A character without a case here is plain text outside a conversion but makes the format invalid
// inside one. 'n' has no case, so "%n" fails the call before any argument is read. A new
// conversion letter needs a case here and one in Convert, whose default branch treats unknown
// letters as integers.
constexpr CharClass ClassOf(unsigned char c)
{
    switch (c) {
        case '%':
            return CL_PERCENT;
        case '.':
            return CL_DOT;
        case '*':
            return CL_STAR;
        case '0':
            return CL_ZERO;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            return CL_DIGIT;
        case ' ': case '#': case '+': case '-':
            return CL_FLAG;
        case 'I': case 'L': case 'N': case 'Z': case 'h': case 'j': case 'l': case 'q': case 't':
        case 'w': case 'z':
            return CL_SIZE;
        case 'C': case 'E': case 'F': case 'G': case 'S': case 'X': case 'c': case 'd': case 'e':
        case 'f': case 'g': case 'i': case 'o': case 'p': case 's': case 'u': case 'x':
            return CL_CONVERSION;
        default:
            return CL_OTHER;
    }
}

// Being constexpr, the table is built at compile time, and classifying a character costs one array
// read. It has an entry for each unsigned char value, so an index must be cast to unsigned char
// first; a plain char above 0x7F may be negative.
struct ClassTable {
    CharClass cls[256];
    constexpr ClassTable() : cls()
    {
        // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
        // would not end.
        for (int i = 0; i < 256; ++i) {
            cls[i] = ClassOf(static_cast<unsigned char>(i));
        }
    }
};
constexpr ClassTable kClasses;

// One word collects what the flags, size letters and conversion letter of a conversion said.
// Interpret sets the flag characters, ApplySize the sizes, and the Convert methods add or remove
// bits before WriteConversion reads them.
enum Flag : uint32_t {
    FL_SIGN = 0x1,
    FL_SIGN_SPACE = 0x2,
    FL_LEFT = 0x4,
    FL_LEADZERO = 0x8,
    FL_LONG = 0x10,
    FL_SHORT = 0x20,
    // Set for the conversions d and i, unlike FL_SIGN, which records a '+' written in the format.
    FL_SIGNED = 0x40,
    FL_ALTERNATE = 0x80,
    FL_NEGATIVE = 0x100,
    FL_FORCE_OCTAL = 0x200,
    FL_LONG_DOUBLE = 0x400,
    FL_WIDE = 0x800,
    FL_LONGLONG = 0x1000,
    FL_CHAR = 0x2000,
    FL_POINTER = 0x4000,
    FL_I64 = 0x8000,
    FL_PTRDIFF = 0x10000,
    FL_SIZE = 0x20000,
    FL_INTMAX = 0x40000,
};

// Size of the scratch space inside Conversion. It also caps the digits of an integer, and a
// floating point result that may need more goes to the heap.
constexpr int kBufferSize = 512;
constexpr int kMaxWidthFromArg = 214748361;
// Tested before another digit is appended, so the largest number that can be built from digits is
// 21474836 * 10 + 9 = 214748369, far from overflowing an int.
constexpr int kMaxWidthBeforeDigit = 21474837;
// Each precision limit plus its slack below gives 214748363, so the buffer size worked out in
// ConvertFloat stays within an int.
constexpr int kMaxLongDoublePrecision = 214743389;
constexpr int kMaxDoublePrecision = 214748012;
constexpr int kLongDoubleSlack = 4974;
constexpr int kDoubleSlack = 351;
constexpr int kInlineConversionText = 16;
constexpr int kMaxWideLength = 536870911;
constexpr size_t kMemcpyRunMin = 12;

// Index 16 holds the letter of the hexadecimal prefix, in the same case as the digits, so one
// pointer selects both.
const char kLowerDigits[] = "0123456789abcdefx";
const char kUpperDigits[] = "0123456789ABCDEFX";
const wchar_t kWideNull[] = L"(null)";
const char kNull[] = "(null)";
const char kNil[] = "(nil)";

// The room is counted down before each write and the write happens only if the result is not
// negative. A negative count therefore records that output was cut, which SecVsnprintfImpl uses to
// tell a cut from an error.
struct OutStream {
    int count;  // room left; below zero once a character did not fit
    char* cur;
};

// Everything one conversion needs; cleared at its '%'.
struct Conversion {
    const char* digits;
    const char* text;
    const wchar_t* wideText;
    // Counts characters of text, or wide characters of wideText when textIsWide is set. The text
    // need not be terminated, so this length alone says where it ends.
    int textLen;
    bool textIsWide;
    int radix;
    uint32_t flags;
    int width;
    // -1 means that no precision was given, which differs from 0: with "%d" the value 0 prints as
    // "0", with "%.0d" it prints nothing.
    int precision;
    bool widthFromArg;
    bool precisionFromArg;
    int padding;
    // A sign or "0x" is kept apart from the digits so that zero padding can go between the two.
    char prefix[2];
    int prefixLen;
    bool noOutput;
    wchar_t wideChar;
    char buffer[kBufferSize];
};

// One engine serves one print call. Interpret walks the format, the parsing methods fill m_conv, a
// Convert method fetches the argument and points m_conv at its text, and WriteConversion sends
// that to the stream. The running total passed by reference doubles as the failure signal: once it
// is negative, output stops and Interpret leaves its loop.
class Engine {
public:
    // The argument list is held by pointer, so each va_arg in any method moves the same list on
    // and the next conversion finds the next argument. The list must outlive the engine.
    Engine(char* string, int size, va_list* args) : m_args(args)
    {
        m_stream.count = size;
        m_stream.cur = string;
        m_conv.digits = kUpperDigits;
        m_conv.radix = 10;
    }

    int Interpret(const char* format);
    OutStream& Stream() { return m_stream; }

private:
    void ClearConversion();
    void PutChar(char c, int& total);
    void PutRepeated(char c, int n, int& total);
    void PutBytes(const char* p, int n, int& total);
    void PutBytesOneByOne(const char* p, int n, int& total);
    void PutWide(const wchar_t* p, int n, int& total);
    bool ApplySize(char c, const char*& format, int& total, State& state);
    bool Width(char c, State previous);
    bool Precision(char c);
    bool Convert(char c, const char* percentPos, const char* format, int& total);
    void ConvertCharacter();
    void ConvertString();
    void ConvertInteger(char c);
    bool ConvertFloat(const char* percentPos, const char* end, int& total);
    void WriteConversion(int& total);

    OutStream m_stream;
    va_list* m_args;
    Conversion m_conv;
};

// Resets the fields that are read before a conversion is sure to have set them. Text pointers,
// radix, digits and padding keep old values, since they are assigned before use; a new field that
// is only sometimes assigned must be reset here.
void Engine::ClearConversion()
{
    m_conv.noOutput = false;
    m_conv.prefixLen = 0;
    m_conv.textLen = 0;
    m_conv.flags = 0;
    m_conv.width = 0;
    m_conv.precision = -1;
    m_conv.textIsWide = false;
    m_conv.widthFromArg = false;
    m_conv.precisionFromArg = false;
}

// A character that does not fit takes the count below zero and replaces the total with -1, which
// ends the loop in Interpret.
void Engine::PutChar(char c, int& total)
{
    if (--m_stream.count >= 0) {
        *m_stream.cur++ = c;
        ++total;
    } else {
        total = -1;
    }
}

void Engine::PutRepeated(char c, int n, int& total)
{
    for (int i = 0; i < n; ++i) {
        if (--m_stream.count < 0) {
            total = -1;
            return;
        }
        *m_stream.cur++ = c;
    }
    // The total grows only after the whole run was written, so a cut run leaves just the -1 set
    // above.
    total += n;
}

void Engine::PutBytesOneByOne(const char* p, int n, int& total)
{
    for (int i = 0; i < n; ++i) {
        if (--m_stream.count < 0) {
            total = -1;
            return;
        }
        *m_stream.cur++ = p[i];
    }
    total += n;
}

void Engine::PutBytes(const char* p, int n, int& total)
{
    // With room for the whole run one check replaces a check per byte. Otherwise the slow path
    // writes the part that fits and then marks the cut, so a cut result is filled up to the last
    // byte.
    if (m_stream.count >= n) {
        if (static_cast<size_t>(n) >= kMemcpyRunMin) {
            memcpy(m_stream.cur, p, static_cast<size_t>(n));
            m_stream.cur += n;
        } else {
            for (int i = 0; i < n; ++i) {
                *m_stream.cur++ = p[i];
            }
        }
        m_stream.count -= n;
        total += n;
        return;
    }
    PutBytesOneByOne(p, n, total);
}

void Engine::PutWide(const wchar_t* p, int n, int& total)
{
    char bytes[MB_LEN_MAX];
    for (int i = 0; i < n && total >= 0; ++i) {
        // A private conversion state keeps concurrent prints independent.
        mbstate_t state;
        memset(&state, 0, sizeof(state));
        const size_t len = wcrtomb(bytes, p[i], &state);
        // A wide character without a multibyte form in the current locale fails the call. The room
        // left is still not negative then, so the caller sees an error and not a cut.
        if (len == 0 || len == static_cast<size_t>(-1) || len > sizeof(bytes)) {
            total = -1;
            return;
        }
        PutBytesOneByOne(bytes, static_cast<int>(len), total);
    }
}

bool Engine::Width(char c, State previous)
{
    if (c == '*') {
        m_conv.width = va_arg(*m_args, int);
        m_conv.widthFromArg = true;
    }
    if (m_conv.widthFromArg) {
        // A negative width argument means left alignment with the absolute value, so -8 acts like
        // the '-' flag and width 8. INT_MIN is refused because its negation does not fit in an
        // int.
        if (m_conv.width < 0) {
            m_conv.flags |= FL_LEFT;
            if (m_conv.width == INT_MIN) {
                return false;
            }
            m_conv.width = -m_conv.width;
        }
        return m_conv.width < kMaxWidthFromArg;
    }
    // Only a digit that directly follows another width digit extends the number. Coming from any
    // other state it starts a new one, so "%5-3d" ends with width 3.
    if (previous != ST_WIDTH) {
        m_conv.width = 0;
    }
    if (m_conv.width >= kMaxWidthBeforeDigit) {
        return false;
    }
    m_conv.width = m_conv.width * 10 + (c - '0');
    return true;
}

bool Engine::Precision(char c)
{
    if (c == '*') {
        m_conv.precision = va_arg(*m_args, int);
        m_conv.precisionFromArg = true;
    }
    if (m_conv.precisionFromArg) {
        // A negative precision argument counts as no precision at all, and -1 is the value the
        // conversions test for.
        if (m_conv.precision < 0) {
            m_conv.precision = -1;
        }
        return m_conv.precision < kMaxWidthFromArg;
    }
    if (m_conv.precision >= kMaxWidthBeforeDigit) {
        return false;
    }
    // The '.' has already set the precision to 0, so the digits accumulate from there: ".25" goes
    // 0, 2, 25. A '.' with no digits leaves 0.
    m_conv.precision = m_conv.precision * 10 + (c - '0');
    return true;
}

// Returns false when an `I` turned out to be ordinary text.
bool Engine::ApplySize(char c, const char*& format, int& total, State& state)
{
    switch (c) {
        case 'h':
            // The format pointer is already past c, so this looks one character ahead and consumes
            // the second 'h' together with the first. The 'l' case works the same way.
            if (*format == 'h') {
                ++format;
                m_conv.flags |= FL_CHAR;
            } else {
                m_conv.flags |= FL_SHORT;
            }
            break;
        case 'l':
            if (*format == 'l') {
                ++format;
                m_conv.flags |= FL_LONGLONG;
            } else {
                m_conv.flags |= FL_LONG;
            }
            break;
        case 'L':
        case 'q':
            // Both bits are set because the conversion letter is not known yet: a floating point
            // conversion looks at the first, an integer conversion at the second.
            m_conv.flags |= FL_LONG_DOUBLE | FL_LONGLONG;
            break;
        case 'j':
            m_conv.flags |= FL_INTMAX;
            break;
        case 't':
            m_conv.flags |= FL_PTRDIFF;
            break;
        case 'z':
        case 'Z':
            m_conv.flags |= FL_SIZE;
            break;
        case 'w':
            m_conv.flags |= FL_WIDE;
            break;
        case 'I':
            // format[1] is read only when format[0] is a digit, so the look ahead stops at the
            // terminator of the format.
            if (format[0] == '6' && format[1] == '4') {
                format += 2;
                m_conv.flags |= FL_I64;
            } else if (format[0] == '3' && format[1] == '2') {
                format += 2;
                m_conv.flags &= ~static_cast<uint32_t>(FL_I64);
            } else if (format[0] != '\0' && strchr("diouxX", format[0]) != nullptr) {
                m_conv.flags |= FL_I64;
            } else {
                PutChar('I', total);
                // The state set here replaces the one Interpret took from the table, so the
                // characters after the 'I' are read as ordinary text. Interpret relies on this and
                // ignores the return value.
                state = ST_NORMAL;
                return false;
            }
            break;
        default:  // 'N'
            break;
    }
    return true;
}

void Engine::ConvertCharacter()
{
    // A character arrives promoted to int and must be fetched as one.
    const int value = va_arg(*m_args, int);
    m_conv.textLen = 1;
    // Characters and strings are padded with spaces even if the format asked for zeros.
    m_conv.flags &= ~static_cast<uint32_t>(FL_LEADZERO);
    if ((m_conv.flags & (FL_WIDE | FL_LONG)) != 0) {
        m_conv.wideChar = static_cast<wchar_t>(value);
        m_conv.wideText = &m_conv.wideChar;
        m_conv.textIsWide = true;
    } else {
        // No terminator is needed because textLen is 1, and a character of value 0 is written as a
        // real zero byte.
        m_conv.buffer[0] = static_cast<char>(value);
        m_conv.text = m_conv.buffer;
    }
}

void Engine::ConvertString()
{
    const void* arg = va_arg(*m_args, const void*);
    m_conv.flags &= ~static_cast<uint32_t>(FL_LEADZERO);
    if ((m_conv.flags & (FL_WIDE | FL_LONG)) != 0) {
        const wchar_t* ws = arg != nullptr ? static_cast<const wchar_t*>(arg) : kWideNull;
        // The missing precision -1 becomes 4294967295 here, which in practice leaves only the
        // terminator to end the scan.
        const uint32_t bound = static_cast<uint32_t>(m_conv.precision);
        size_t len = 0;
        // The bound is tested before the character is read, so an array without a terminator is
        // fine when the precision covers no more than its length.
        while (len < bound && ws[len] != L'\0') {
            ++len;
        }
        m_conv.wideText = ws;
        m_conv.textLen = len > static_cast<size_t>(kMaxWideLength) ? 0 : static_cast<int>(len);
        m_conv.textIsWide = true;
        return;
    }
    const char* s = arg != nullptr ? static_cast<const char*>(arg) : kNull;
    size_t len;
    if (m_conv.precision < 0) {
        len = strlen(s);
        // A string above the limit is printed as empty instead of failing the call, which also
        // keeps the length within what the engine handles.
        if (len > SECUREC_STRING_MAX_LEN) {
            len = 0;
        }
    } else {
        // With a precision at most that many bytes are examined, so the argument may lack a
        // terminator. A null pointer follows the same path: "%.3s" prints "(nu".
        len = strnlen(s, static_cast<size_t>(m_conv.precision));
    }
    m_conv.text = s;
    m_conv.textLen = static_cast<int>(len);
}

// Chooses radix and digits, fetches the argument with the width its size letters ask for, and
// turns it into an unsigned magnitude and a sign. The digits are then built from the end of the
// buffer towards its start, which needs no reversing, and the sign or "0x" is left in the prefix.
void Engine::ConvertInteger(char c)
{
    Conversion& cv = m_conv;
    switch (c) {
        case 'd':
        case 'i':
            cv.flags |= FL_SIGNED;
            cv.radix = 10;
            cv.digits = kLowerDigits;
            break;
        case 'u':
            cv.radix = 10;
            cv.digits = kLowerDigits;
            break;
        case 'o':
            cv.radix = 8;
            cv.digits = kLowerDigits;
            if ((cv.flags & FL_ALTERNATE) != 0) {
                cv.flags |= FL_FORCE_OCTAL;
            }
            break;
        case 'x':
        case 'X':
            cv.radix = 16;
            cv.digits = c == 'x' ? kLowerDigits : kUpperDigits;
            if ((cv.flags & FL_ALTERNATE) != 0) {
                cv.prefix[0] = '0';
                cv.prefix[1] = cv.digits[16];
                cv.prefixLen = 2;
            }
            break;
        default:  // 'p'
            // Precision 0 lets a null pointer produce no digits at all, which the last step of
            // this method recognises and replaces with "(nil)".
            cv.precision = 0;
            cv.flags |= FL_ALTERNATE | FL_I64 | FL_POINTER;
            cv.radix = 16;
            cv.digits = kLowerDigits;
            cv.prefix[0] = '0';
            cv.prefix[1] = 'x';
            cv.prefixLen = 2;
            break;
    }

    const bool isSigned = (cv.flags & FL_SIGNED) != 0;
    uint64_t magnitude;
    bool negative = false;
    if ((cv.flags & FL_POINTER) != 0) {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(*m_args, void*));
    } else if ((cv.flags & (FL_I64 | FL_LONGLONG | FL_LONG)) != 0) {
        const long long v = va_arg(*m_args, long long);
        negative = isSigned && v < 0;
        magnitude = static_cast<uint64_t>(v);
    } else if ((cv.flags & FL_CHAR) != 0) {
        const int v = va_arg(*m_args, int);
        if (isSigned) {
            // The argument was promoted to int, so it is narrowed before the sign is judged: 200
            // printed with "%hhd" becomes -56, while "%hhu" turns 300 into 44.
            const signed char sc = static_cast<signed char>(v);
            negative = sc < 0;
            magnitude = static_cast<uint64_t>(static_cast<int64_t>(sc));
        } else {
            magnitude = static_cast<unsigned char>(v);
        }
    } else if ((cv.flags & FL_SHORT) != 0) {
        const int v = va_arg(*m_args, int);
        if (isSigned) {
            const short sv = static_cast<short>(v);
            negative = sv < 0;
            magnitude = static_cast<uint64_t>(static_cast<int64_t>(sv));
        } else {
            magnitude = static_cast<unsigned short>(v);
        }
    } else if ((cv.flags & (FL_PTRDIFF | FL_SIZE | FL_INTMAX)) != 0) {
        const long long v = va_arg(*m_args, long long);
        negative = isSigned && v < 0;
        magnitude = static_cast<uint64_t>(v);
    } else {
        const int v = va_arg(*m_args, int);
        if (isSigned) {
            negative = v < 0;
            magnitude = static_cast<uint64_t>(static_cast<int64_t>(v));
        } else {
            magnitude = static_cast<unsigned int>(v);
        }
    }

    if (negative) {
        cv.flags |= FL_NEGATIVE;
        // Negating in unsigned arithmetic is defined for each value. The smallest long long has no
        // positive counterpart of its own type but gives 9223372036854775808 here.
        magnitude = 0 - magnitude;
    }
    if ((cv.flags & (FL_I64 | FL_INTMAX | FL_PTRDIFF | FL_SIZE | FL_LONG | FL_LONGLONG)) == 0) {
        magnitude &= 0xFFFFFFFFULL;
    }

    char* const end = cv.buffer + kBufferSize;
    char* p = end;
    if (magnitude == 0) {
        // Zero gets no "0x", so "%#x" prints just "0". Its digits come from the fill below, as the
        // loops here produce none for it.
        cv.prefixLen = 0;
    } else if (cv.radix == 10) {
        while (magnitude != 0) {
            *--p = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        }
    } else if (cv.radix == 8) {
        while (magnitude != 0) {
            *--p = static_cast<char>('0' + (magnitude & 7));
            magnitude >>= 3;
        }
    } else {
        while (magnitude != 0) {
            *--p = cv.digits[magnitude & 0xF];
            magnitude >>= 4;
        }
    }

    int minimum = 1;
    if (cv.precision >= 0) {
        // A precision on an integer cancels zero padding: "%08.3d" with 5 gives five spaces and
        // "005". Pointers are exempt because their precision was set by this method and not by the
        // format.
        if ((cv.flags & FL_POINTER) == 0) {
            cv.flags &= ~static_cast<uint32_t>(FL_LEADZERO);
        }
        // The cap keeps the zero fill below from moving in front of the start of the buffer.
        if (cv.precision > kBufferSize) {
            cv.precision = kBufferSize;
        }
        minimum = cv.precision;
    }
    while (end - p < minimum) {
        *--p = '0';
    }
    // The '#' flag asks for a leading zero in octal, added only if the fill has not produced one:
    // 8 gives "010" with "%#o", and "%#.3o" also gives "010". An empty result, from value 0 with
    // precision 0, becomes "0".
    if ((cv.flags & FL_FORCE_OCTAL) != 0 && (p == end || *p != '0') && p > cv.buffer) {
        *--p = '0';
    }
    cv.text = p;
    cv.textLen = static_cast<int>(end - p);

    if (isSigned) {
        // A minus goes before the '+' and space flags, and '+' before space, because just one sign
        // can be printed. This runs after the zero case above, so "%+d" with 0 still gives "+0".
        if ((cv.flags & FL_NEGATIVE) != 0) {
            cv.prefix[0] = '-';
            cv.prefixLen = 1;
        } else if ((cv.flags & FL_SIGN) != 0) {
            cv.prefix[0] = '+';
            cv.prefixLen = 1;
        } else if ((cv.flags & FL_SIGN_SPACE) != 0) {
            cv.prefix[0] = ' ';
            cv.prefixLen = 1;
        }
    }
    if ((cv.flags & FL_POINTER) != 0 && cv.textLen == 0) {
        cv.text = kNil;
        cv.textLen = 5;
        cv.flags &= ~static_cast<uint32_t>(FL_LEADZERO);
    }
}

// The conversion text handed to the C library: the conversion as written,
// without the size letters of this format language, and with `L` when a
// long double is passed, so the library reads exactly the argument given.
// Size letters, with the digits of "I64" and "I32".
size_t SizeSpecLength(const char* q, const char* end)
{
    if (kClasses.cls[static_cast<unsigned char>(*q)] != CL_SIZE) {
        return 0;
    }
    // The digits of "I64" have to go with the letter. Left behind they would read as a width, and
    // "%I64f" would reach the library as "%64f".
    if (*q == 'I' && end - q > 2 &&
        ((q[1] == '6' && q[2] == '4') || (q[1] == '3' && q[2] == '2'))) {
        return 3;
    }
    return 1;
}

// percentPos points at the '%' and end just past the conversion letter. On success text points
// either at inlineText or at a heap block, which is also stored in allocated for the caller to
// free. It returns false only when the allocation fails.
bool BuildFloatConversionText(const char* percentPos, const char* end, bool longDouble,
                              char* inlineText, char** allocated, const char** text)
{
    size_t len = 0;
    // This pass measures and the one below copies. Both must skip the same characters, or the copy
    // would outgrow the space reserved for it. "%-8.3lf" leaves five characters before the letter,
    // so with the letter and terminator it takes 7 bytes and stays inline.
    for (const char* q = percentPos; q < end - 1;) {
        const size_t skip = SizeSpecLength(q, end - 1);
        if (skip == 0) {
            ++len;
            ++q;
        } else {
            q += skip;
        }
    }
    len += (longDouble ? 1 : 0) + 1;  // size letter and conversion letter
    char* out = inlineText;
    *allocated = nullptr;
    if (len + 1 > static_cast<size_t>(kInlineConversionText)) {
        out = static_cast<char*>(malloc(len + 1));
        if (out == nullptr) {
            return false;
        }
        *allocated = out;
    }
    size_t n = 0;
    for (const char* q = percentPos; q < end - 1;) {
        const size_t skip = SizeSpecLength(q, end - 1);
        if (skip == 0) {
            out[n++] = *q++;
        } else {
            q += skip;
        }
    }
    if (longDouble) {
        out[n++] = 'L';
    }
    out[n++] = end[-1];
    out[n] = '\0';
    *text = out;
    return true;
}

// A conversion that cannot set up its buffers fails the whole call: going
// on would leave its argument in the list and every later conversion would
// read the wrong one.
bool Engine::ConvertFloat(const char* percentPos, const char* end, int& total)
{
    Conversion& cv = m_conv;
    // The result is written to the stream in this method, with padding and sign already applied by
    // the library, so Convert must not write it again.
    cv.noOutput = true;
    const bool longDouble = (cv.flags & FL_LONG_DOUBLE) != 0;
    // Six is the C default. It has to be filled in because the buffer size depends on it, even
    // though the library would assume it by itself.
    if (cv.precision < 0) {
        cv.precision = 6;
    }
    if (cv.precision >= (longDouble ? kMaxLongDoublePrecision : kMaxDoublePrecision)) {
        return false;
    }
    // The slack covers the digits before the point, the sign and the like, which do not depend on
    // the precision. A double with the default precision needs 6 + 351 = 357 bytes and stays in
    // the inner buffer up to precision 161; a long double goes to the heap with any precision.
    int bufSize = cv.precision + (longDouble ? kLongDoubleSlack : kDoubleSlack);
    if (cv.width > bufSize) {
        bufSize = cv.width + 2;
    }
    char* out = cv.buffer;
    char* allocatedOut = nullptr;
    if (bufSize > kBufferSize) {
        allocatedOut = static_cast<char*>(malloc(static_cast<size_t>(bufSize)));
        if (allocatedOut == nullptr) {
            return false;
        }
        out = allocatedOut;
    }
    char inlineText[kInlineConversionText];
    char* allocatedText = nullptr;
    const char* convText = nullptr;
    if (!BuildFloatConversionText(percentPos, end, longDouble, inlineText, &allocatedText, &convText)) {
        free(allocatedOut);
        return false;
    }

    // Width made a negative argument positive and moved its sign into FL_LEFT. The conversion text
    // still holds the '*', so the sign is put back for the library to align left.
    const int width = (cv.flags & FL_LEFT) != 0 ? -cv.width : cv.width;
    int len;
    if (longDouble) {
        const long double v = va_arg(*m_args, long double);
        // Each '*' kept in the conversion text consumes an int before the value, so the arguments
        // passed have to match the stars exactly, with the width first.
        if (cv.widthFromArg && cv.precisionFromArg) {
            len = snprintf(out, static_cast<size_t>(bufSize), convText, width, cv.precision, v);
        } else if (cv.widthFromArg) {
            len = snprintf(out, static_cast<size_t>(bufSize), convText, width, v);
        } else if (cv.precisionFromArg) {
            len = snprintf(out, static_cast<size_t>(bufSize), convText, cv.precision, v);
        } else {
            len = snprintf(out, static_cast<size_t>(bufSize), convText, v);
        }
    } else {
        const double v = va_arg(*m_args, double);
        if (cv.widthFromArg && cv.precisionFromArg) {
            len = snprintf(out, static_cast<size_t>(bufSize), convText, width, cv.precision, v);
        } else if (cv.widthFromArg) {
            len = snprintf(out, static_cast<size_t>(bufSize), convText, width, v);
        } else if (cv.precisionFromArg) {
            len = snprintf(out, static_cast<size_t>(bufSize), convText, cv.precision, v);
        } else {
            len = snprintf(out, static_cast<size_t>(bufSize), convText, v);
        }
    }
    // snprintf returns the length it wanted to write, not what it stored. Using a larger value
    // would make the copy below read past the buffer.
    if (len < 0 || len > bufSize - 1) {
        len = 0;
    }
    PutBytesOneByOne(out, len, total);
    free(allocatedText);
    free(allocatedOut);
    return true;
}

// The order is spaces, prefix, zeros, text, trailing spaces. "%05d" with -42 has two digits and
// one prefix character, so the padding is 2 and the result "-0042"; without the zero flag it is "
// -42". Left alignment overrides zero padding. Text longer than the width gives a negative
// padding, and nothing is added.
void Engine::WriteConversion(int& total)
{
    Conversion& cv = m_conv;
    cv.padding = cv.width - cv.textLen - cv.prefixLen;
    const bool left = (cv.flags & FL_LEFT) != 0;
    const bool zero = (cv.flags & FL_LEADZERO) != 0;
    if (!left && !zero && cv.padding > 0) {
        PutRepeated(' ', cv.padding, total);
    }
    if (total >= 0 && cv.prefixLen > 0) {
        PutBytesOneByOne(cv.prefix, cv.prefixLen, total);
    }
    if (total >= 0 && zero && !left && cv.padding > 0) {
        PutRepeated('0', cv.padding, total);
    }
    if (total >= 0) {
        if (cv.textIsWide) {
            PutWide(cv.wideText, cv.textLen, total);
        } else {
            PutBytes(cv.text, cv.textLen, total);
        }
    }
    if (total >= 0 && left && cv.padding > 0) {
        PutRepeated(' ', cv.padding, total);
    }
}

// format is already past the conversion letter here, so it marks the end of the conversion text
// for ConvertFloat. Only that method can make this return false.
bool Engine::Convert(char c, const char* percentPos, const char* format, int& total)
{
    switch (c) {
        case 'C':
            // C and S are wide unless a size letter says otherwise, so "%hS" reads a narrow string
            // where "%S" reads a wide one.
            if ((m_conv.flags & (FL_SHORT | FL_LONG | FL_WIDE)) == 0) {
                m_conv.flags |= FL_WIDE;
            }
            ConvertCharacter();
            break;
        case 'c':
            ConvertCharacter();
            break;
        case 'S':
            if ((m_conv.flags & (FL_SHORT | FL_LONG | FL_WIDE)) == 0) {
                m_conv.flags |= FL_WIDE;
            }
            ConvertString();
            break;
        case 's':
            ConvertString();
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
            return ConvertFloat(percentPos, format, total);
        default:
            ConvertInteger(c);
            break;
    }
    if (!m_conv.noOutput) {
        WriteConversion(total);
    }
    return true;
}

int Engine::Interpret(const char* format)
{
    State state = ST_NORMAL;
    int total = 0;
    const char* percentPos = format;
    // The total turns negative as soon as output is cut or a character cannot be converted, and
    // the rest of the format is then not looked at.
    while (*format != '\0' && total >= 0) {
        const char c = *format++;
        const State previous = state;
        state = kTransitions[kClasses.cls[static_cast<unsigned char>(c)]][state];
        switch (state) {
            case ST_NORMAL:
                PutChar(c, total);
                break;
            case ST_PERCENT:
                // The pointer has already moved on, so the '%' is one back. "%%" takes the second
                // '%' to ST_NORMAL, where it is printed as text.
                percentPos = format - 1;
                ClearConversion();
                break;
            case ST_FLAG:
                switch (c) {
                    case ' ':
                        m_conv.flags |= FL_SIGN_SPACE;
                        break;
                    case '#':
                        m_conv.flags |= FL_ALTERNATE;
                        break;
                    case '+':
                        m_conv.flags |= FL_SIGN;
                        break;
                    case '-':
                        m_conv.flags |= FL_LEFT;
                        break;
                    default:  // '0'
                        m_conv.flags |= FL_LEADZERO;
                        break;
                }
                break;
            case ST_WIDTH:
                if (!Width(c, previous)) {
                    return -1;
                }
                break;
            case ST_DOT:
                // From here on the precision counts as given, so "%.f" prints no decimals instead
                // of the default six.
                m_conv.precision = 0;
                break;
            case ST_PRECISION:
                if (!Precision(c)) {
                    return -1;
                }
                break;
            case ST_SIZE:
                ApplySize(c, format, total, state);
                break;
            case ST_TYPE:
                if (!Convert(c, percentPos, format, total)) {
                    return -1;
                }
                break;
            default:  // ST_INVALID
                return -1;
        }
    }
    // The format ended inside a conversion, as in "100%". After a cut the state is one of the two
    // accepted ones, so the total of -1 is returned below.
    if (state != ST_NORMAL && state != ST_TYPE) {
        return -1;
    }
    return total;
}

}  // namespace

// Returns the length written without the terminator, -1 for an error with the string emptied, or
// -2 when the text was cut, with the part that fits kept and terminated. The count includes the
// terminator, must be at least 1 and has to fit in an int.
extern "C" int SecVsnprintfImpl(char* string, size_t count, const char* format, va_list argList)
{
    va_list args;
    // On platforms where va_list is an array type a parameter of that type is really a pointer,
    // and its address would have the wrong type for the engine. The local copy avoids this and
    // leaves the caller's list where it was.
    va_copy(args, argList);
    Engine engine(string, static_cast<int>(count), &args);
    const int ret = engine.Interpret(format);
    va_end(args);
    OutStream& stream = engine.Stream();
    // The terminator takes room like any other character. With count 4, "abc" leaves one byte for
    // it and returns 3, while "abcd" fills the buffer, the count drops to -1, and the last byte is
    // overwritten to give "abc" and -2.
    if (ret >= 0 && --stream.count >= 0) {
        *stream.cur = '\0';
        return ret;
    }
    if (stream.count >= 0) {
        string[0] = '\0';
        return -1;
    }
    string[count - 1] = '\0';
    return -2;
}
