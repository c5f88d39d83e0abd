/*
 * Text features for incident records: a rule-based word tokenizer over UTF-32 strings,
 * Unicode-aware lower-casing, a Porter stemmer, hostname splitting, unigram BLEU over token-id
 * counts, and conversions between civil times and epoch seconds plus a time-range lookup.
 * word_tokens runs a fixed chain of rewrite passes, each mirroring the substitution pattern noted
 * above its function, that surround punctuation, quotes and contractions with blanks; it then
 * splits on whitespace. description_tokens keeps the all-letter tokens, lowers and stems them.
 * Non-ASCII character classes come from the caller's UnicodeData tables. Later passes rely on
 * blanks inserted by earlier ones, so the chain only works in the order written.
 */
#include "kernels/incident_text.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>

namespace vk {
namespace {

using u32 = std::u32string;

// ------------------------------------------------------ character classes --
// Python's re module (str patterns) and str methods use these properties:
// ASCII characters are classified here, the others by the caller's tables.

bool is_space(const UnicodeData& u, char32_t c) {
    // ASCII whitespace: the blank, tab through carriage return, and the range 0x1C..0x1F.
    if (c < 128) return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F);
    return u.is_space(c);
}
bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// \d
bool is_digit(const UnicodeData& u, char32_t c) { return c < 128 ? ascii_digit(c) : u.is_decimal(c); }
// \w
bool is_word(const UnicodeData& u, char32_t c) {
    // ASCII word characters are underscore, letters and digits; beyond ASCII, alphanumeric per the
    // tables.
    if (c < 128) return c == U'_' || ascii_letter(c) || ascii_digit(c);
    return u.is_alnum(c);
}
bool is_alpha(const UnicodeData& u, char32_t c) { return c < 128 ? ascii_letter(c) : u.is_alpha(c); }
// \w at position i of s, false outside the string.
bool word_at(const UnicodeData& u, const u32& s, size_t i) { return i < s.size() && is_word(u, s[i]); }
// \b at position i.
bool boundary(const UnicodeData& u, const u32& s, size_t i) {
    // \b holds where word-ness differs on the two sides, the string's ends counting as non-word;
    // e.g. in "a b" position 1 is a boundary ('a' is a word character, the blank is not).
    return (i > 0 && is_word(u, s[i - 1])) != word_at(u, s, i);
}

// A character matching the lower-case ASCII letter x under IGNORECASE: its
// simple lower-case mapping is x, or one of the extra equivalents (dotless i,
// long s) that the re module adds.
bool ci_eq(const UnicodeData& u, char32_t c, char32_t x) {
    if (c == x) return true;
    // ASCII capitals map by adding 32 (e.g. 'I' 73 becomes 'i' 105); other characters use the
    // tables' simple lower-case mapping.
    char32_t l = c < 128 ? (c >= U'A' && c <= U'Z' ? c + 32 : c) : u.to_lower_simple(c);
    if (l == x) return true;
    return (x == U'i' && l == 0x131) || (x == U's' && l == 0x17F);
}
// s[i..] starts with the ASCII text `lit` under IGNORECASE.
bool ci_at(const UnicodeData& u, const u32& s, size_t i, const char* lit) {
    // Characters are compared one by one; running past the end of s fails, so a literal never
    // matches a partial tail.
    for (size_t k = 0; lit[k]; ++k)
        if (i + k >= s.size() || !ci_eq(u, s[i + k], static_cast<char32_t>(lit[k]))) return false;
    return true;
}
bool at(const u32& s, size_t i, char32_t c) { return i < s.size() && s[i] == c; }
// Exact-case counterpart of ci_at, with the same end-of-string rule.
bool at(const u32& s, size_t i, const char* lit) {
    for (size_t k = 0; lit[k]; ++k)
        if (i + k >= s.size() || s[i + k] != static_cast<char32_t>(lit[k])) return false;
    return true;
}

void put(u32& out, const char* ascii) {
    // Widens each ASCII byte to one UTF-32 character.
    for (; *ascii; ++ascii) out.push_back(static_cast<char32_t>(*ascii));
}

// Surrounds every character for which `pick` holds with blanks.
template <class Pick>
u32 pad_each(const u32& s, Pick pick) {
    u32 out;
    out.reserve(s.size() + 8);
    for (char32_t c : s) {
        if (pick(c)) {
            out.push_back(U' ');
            out.push_back(c);
            out.push_back(U' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Surrounds every occurrence of the literal `lit` with blanks, scanning left
// to right: (``) -> " \1 ", -- -> " -- ".
u32 pad_literal(const u32& s, const char* lit) {
    // Matches are consumed whole and not rescanned, so "---" becomes " -- -": the third dash has
    // no partner left.
    const size_t k = std::char_traits<char>::length(lit);
    u32 out;
    for (size_t i = 0; i < s.size();) {
        if (at(s, i, lit)) {
            out.push_back(U' ');
            put(out, lit);
            out.push_back(U' ');
            i += k;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// ----------------------------------------------------------- tokenizer rules --

// ([«“‘„]|[`]+) -> " \1 "
u32 starting_quotes(const u32& s) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        char32_t c = s[i];
        // The four single-character openers are padded one at a time; a run of backticks is padded
        // as one unit, as [`]+ matches it.
        if (c == 0xAB || c == 0x201C || c == 0x2018 || c == 0x201E) {
            out += U' ';
            out += c;
            out += U' ';
            ++i;
        } else if (c == U'`') {
            size_t j = i;
            while (j < s.size() && s[j] == U'`') ++j;
            out += U' ';
            out.append(s, i, j - i);
            out += U' ';
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// ([ \(\[{<])(\"|\'{2}) -> "\1 `` "
u32 opening_double_quotes(const u32& s) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        char32_t c = s[i];
        // The opener is kept and a following " or '' is replaced by `` between blanks, e.g. ("x
        // becomes ( `` x.
        if (c == U' ' || c == U'(' || c == U'[' || c == U'{' || c == U'<') {
            // A single double quote is checked before two single quotes.
            size_t len = at(s, i + 1, U'"') ? 1 : at(s, i + 1, "''") ? 2 : 0;
            if (len) {
                out += c;
                put(out, " `` ");
                i += 1 + len;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// (?i)(\')(?!re|ve|ll|m|t|s|d|n)(\w)\b -> "\1 \2"
u32 opening_single_quote(const UnicodeData& u, const u32& s) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == U'\'') {
            const size_t j = i + 1;
            // The negative lookahead: an apostrophe followed, in any case, by re, ve, ll, m, t, s,
            // d or n is left alone.
            bool clitic = ci_at(u, s, j, "re") || ci_at(u, s, j, "ve") || ci_at(u, s, j, "ll");
            for (const char* one : {"m", "t", "s", "d", "n"}) clitic = clitic || ci_at(u, s, j, one);
            // Otherwise exactly one word character must follow, with a boundary right after it: 'x
            // y becomes ' x y, while 'xy is kept.
            if (!clitic && word_at(u, s, j) && boundary(u, s, j + 1)) {
                out += U'\'';
                out += U' ';
                out += s[j];
                i = j + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// ([^\.])(\.)(<closers>*)\s*$ -> "\1 \2 \3 " (spaced) or "\1 \2\3 ": the
// last full stop, when only closing characters and then whitespace follow it.
u32 final_period(const UnicodeData& u, const u32& s, bool spaced) {
    // Characters allowed between the stop and the trailing whitespace; only the spaced form also
    // allows the right-hand quotes and the blank.
    auto closer = [spaced](char32_t c) {
        switch (c) {
            case U']': case U')': case U'}': case U'>': case U'"': case U'\'':
                return true;
            case 0xBB: case 0x201D: case 0x2019: case U' ':
                return spaced;
            default:
                return false;
        }
    };
    // A later stop would be neither a closer nor whitespace, so only the last stop can match; one
    // at position 0 or after another stop fails [^\.].
    size_t d = s.rfind(U'.');
    if (d == u32::npos || d == 0 || s[d - 1] == U'.') return s;
    size_t g = d + 1;
    while (g < s.size() && closer(s[g])) ++g;
    // Anything but whitespace after the closers means no match, and s comes back unchanged.
    for (size_t k = g; k < s.size(); ++k)
        if (!is_space(u, s[k])) return s;
    // Trailing whitespace after the closers is dropped for a single blank: "end.)" becomes "end .
    // ) " spaced and "end .) " unspaced.
    u32 out(s, 0, d);
    out += spaced ? U" . " : U" .";
    out.append(s, d + 1, g - d - 1);
    out += U' ';
    return out;
}

// ([:,])([^\d]) -> " \1 \2"
u32 colon_comma_before_non_digit(const UnicodeData& u, const u32& s) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        // The character after the colon or comma is copied past, so it is never examined as a
        // match start itself; "1,000" keeps its comma.
        if ((s[i] == U':' || s[i] == U',') && i + 1 < s.size() && !is_digit(u, s[i + 1])) {
            out += U' ';
            out += s[i];
            out += U' ';
            out += s[i + 1];
            i += 2;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// ([:,])$ -> " \1 ": at the end, or just before a final line feed.
u32 colon_comma_at_end(const u32& s) {
    const size_t n = s.size();
    size_t i = u32::npos;
    // $ also matches just before a final line feed, so a colon or comma directly before one is
    // padded too; at most one occurrence changes.
    if (n >= 1 && (s[n - 1] == U':' || s[n - 1] == U',')) i = n - 1;
    else if (n >= 2 && s[n - 1] == U'\n' && (s[n - 2] == U':' || s[n - 2] == U',')) i = n - 2;
    if (i == u32::npos) return s;
    u32 out(s, 0, i);
    out += U' ';
    out += s[i];
    out += U' ';
    out.append(s, i + 1, u32::npos);
    return out;
}

// \.{2,} -> " \g<0> "
u32 dot_runs(const u32& s) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        // A single dot is left alone; a run of two or more is padded as a whole, e.g. "a...b"
        // becomes "a ... b".
        if (s[i] == U'.' && at(s, i + 1, U'.')) {
            size_t j = i;
            while (j < s.size() && s[j] == U'.') ++j;
            out += U' ';
            out.append(s, i, j - i);
            out += U' ';
            i = j;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// ([^'])' -> "\1 ' "
u32 closing_single_quote(const u32& s) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        // Handles an apostrophe followed by a blank and preceded by something other than an
        // apostrophe; the blank is consumed and re-emitted after the padding, so "dogs' x" becomes
        // "dogs ' x".
        if (s[i] != U'\'' && at(s, i + 1, "' ")) {
            out += s[i];
            put(out, " ' ");
            i += 3;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// '' -> " '' " and " -> " '' "
u32 closing_double_quotes(const u32& s) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        // Paired single quotes are padded in the first pass; every remaining double quote becomes
        // '' between blanks in the second.
        if (at(s, i, "''")) {
            put(out, " '' ");
            i += 2;
        } else {
            out += s[i++];
        }
    }
    u32 out2;
    for (char32_t c : out) {
        if (c == U'"') put(out2, " '' ");
        else out2 += c;
    }
    return out2;
}

// \s+ -> " "
u32 collapse_whitespace(const UnicodeData& u, const u32& s) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        // Every maximal run of whitespace, as is_space defines it, becomes one blank.
        if (is_space(u, s[i])) {
            while (i < s.size() && is_space(u, s[i])) ++i;
            out += U' ';
        } else {
            out += s[i++];
        }
    }
    return out;
}

// ([^' ])('[sS]|'[mM]|'[dD]|') -> "\1 \2 " and
// ([^' ])('ll|'LL|'re|'RE|'ve|'VE|n't|N'T) -> "\1 \2 "
u32 trailing_clitics(const u32& s, bool long_forms) {
    u32 out;
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        // The character before a clitic must be neither an apostrophe nor a blank, and every form
        // needs a blank after it, which the blanks word_tokens adds around the whole text make
        // possible at the end.
        if (s[i] != U'\'' && s[i] != U' ') {
            if (!long_forms) {
                if (at(s, i + 1, U'\'')) {
                    char32_t c = i + 2 < s.size() ? s[i + 2] : 0;
                    bool letter = c == U's' || c == U'S' || c == U'm' || c == U'M' || c == U'd' || c == U'D';
                    // 's, 'm or 'd in either case followed by a blank take two characters, a bare
                    // apostrophe before a blank one: "he's x" becomes "he 's x".
                    if (letter && at(s, i + 3, U' ')) len = 2;
                    else if (c == U' ') len = 1;
                }
            } else {
                // Long forms match exactly as listed: "don't x" becomes "do n't x".
                for (const char* form : {"'ll", "'LL", "'re", "'RE", "'ve", "'VE", "n't", "N'T"})
                    if (at(s, i + 1, form) && at(s, i + 4, U' ')) {
                        len = 3;
                        break;
                    }
            }
        }
        if (len) {
            out += s[i];
            out += U' ';
            out.append(s, i + 1, len);
            out += U' ';
            // Skips the preceding character, the clitic and the blank after it, all of which were
            // re-emitted.
            i += len + 2;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// (?i)\b(first)(second)\b -> " \1 \2 "; with `space_after`, (?=\s) instead
// of the closing \b.
u32 split_contraction(const UnicodeData& u, const u32& s, const char* first, const char* second, bool space_after) {
    const size_t a = std::char_traits<char>::length(first), b = std::char_traits<char>::length(second);
    u32 out;
    for (size_t i = 0; i < s.size();) {
        // A boundary before the first part, both parts under IGNORECASE; the original case is
        // kept, so "Cannot x" becomes " Can not  x".
        if (boundary(u, s, i) && ci_at(u, s, i, first) && ci_at(u, s, i + a, second)) {
            const size_t end = i + a + b;
            // The wanna rule needs whitespace right after instead of a word boundary.
            bool closed = space_after ? (end < s.size() && is_space(u, s[end])) : boundary(u, s, end);
            if (closed) {
                out += U' ';
                out.append(s, i, a);
                out += U' ';
                out.append(s, i + a, b);
                out += U' ';
                i = end;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// (?i) ('t)(second)\b -> " \1 \2 "
u32 split_t_contraction(const UnicodeData& u, const u32& s, const char* second) {
    const size_t b = std::char_traits<char>::length(second);
    u32 out;
    for (size_t i = 0; i < s.size();) {
        // Needs a literal blank, an apostrophe, t or T, the second part and a boundary: " 'tis "
        // becomes " 't is  ", the leading blank kept.
        if (s[i] == U' ' && at(s, i + 1, U'\'') && ci_at(u, s, i + 2, "t") && ci_at(u, s, i + 3, second) &&
            boundary(u, s, i + 3 + b)) {
            out += U' ';
            out.append(s, i + 1, 2);
            out += U' ';
            out.append(s, i + 3, b);
            out += U' ';
            i += 3 + b;
            continue;
        }
        out += s[i++];
    }
    return out;
}

// ------------------------------------------------------------------ Porter --

// A vowel is a, e, i, o, u, or y after a consonant; every other character is
// a consonant (y at the start included).
bool consonant(const u32& w, size_t i) {
    // Classes build from the left because y depends on its predecessor: in "toy" the y follows a
    // vowel and is a consonant, in "by" it follows one and is a vowel.
    bool cons = true;
    for (size_t k = 0; k <= i; ++k) {
        char32_t c = w[k];
        if (c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u') cons = false;
        else if (c == U'y') cons = k == 0 ? true : !cons;
        else cons = true;
    }
    return cons;
}

// Consonant flags of every position, as consonant() gives them.
std::vector<bool> consonants(const u32& w) {
    // The same recurrence as consonant() in one pass, for callers that need every position.
    std::vector<bool> cons(w.size());
    for (size_t k = 0; k < w.size(); ++k) {
        char32_t c = w[k];
        if (c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u') cons[k] = false;
        else if (c == U'y') cons[k] = k == 0 ? true : !cons[k - 1];
        else cons[k] = true;
    }
    return cons;
}

// The number of vowel-consonant sequences: m of [C](VC){m}[V].
int measure(const u32& stem) {
    std::vector<bool> cons = consonants(stem);
    int m = 0;
    // Counts vowel-to-consonant transitions: "trouble" has one (u to b), so m = 1; "oaten" has two
    // (a to t, e to n), so m = 2.
    for (size_t i = 1; i < cons.size(); ++i)
        if (cons[i] && !cons[i - 1]) ++m;
    return m;
}

bool contains_vowel(const u32& stem) {
    for (bool c : consonants(stem))
        if (!c) return true;
    return false;
}

bool ends_double_consonant(const u32& w) {
    // Both last letters equal and the last a consonant.
    return w.size() >= 2 && w[w.size() - 1] == w[w.size() - 2] && consonant(w, w.size() - 1);
}

bool ends_cvc(const u32& w) {
    const size_t n = w.size();
    // Consonant, vowel, consonant with the last not w, x or y; a two-letter word of vowel then
    // consonant also qualifies.
    if (n >= 3 && consonant(w, n - 3) && !consonant(w, n - 2) && consonant(w, n - 1) && w[n - 1] != U'w' &&
        w[n - 1] != U'x' && w[n - 1] != U'y')
        return true;
    return n == 2 && !consonant(w, 0) && consonant(w, 1);
}

bool ends_with(const u32& w, const char* suffix) {
    size_t k = std::char_traits<char>::length(suffix);
    if (k > w.size()) return false;
    for (size_t i = 0; i < k; ++i)
        if (w[w.size() - k + i] != static_cast<char32_t>(suffix[i])) return false;
    return true;
}

// Each call site first checks the suffix, so k never exceeds the word length.
u32 cut(const u32& w, size_t k) { return w.substr(0, w.size() - k); }
u32 plus(u32 w, const char* tail) {
    put(w, tail);
    return w;
}

enum class Cond { none, m_pos, m_gt1 };
struct Rule {
    const char* suffix;
    const char* replacement;
    Cond cond;
};

bool holds(Cond c, const u32& stem) {
    switch (c) {
        case Cond::none: return true;
        case Cond::m_pos: return measure(stem) > 0;
        case Cond::m_gt1: return measure(stem) > 1;
    }
    return false;
}

// The first rule whose suffix ends the word decides: replaced when its
// condition holds on the stem, the word unchanged otherwise.
template <size_t N>
u32 apply_rules(const u32& w, const Rule (&rules)[N]) {
    for (const Rule& r : rules) {
        if (ends_with(w, r.suffix)) {
            u32 stem = cut(w, std::char_traits<char>::length(r.suffix));
            // Once a suffix matches no later rule is tried, so order matters: "caresses" takes
            // "sses" to "caress", and "caress" hits "ss" before "s" and stays.
            return holds(r.cond, stem) ? plus(stem, r.replacement) : w;
        }
    }
    return w;
}

u32 step1a(const u32& w) {
    // A four-letter word in "ies" keeps "ie" ("ties" becomes "tie"); longer ones fall to the rule
    // list ("ponies" becomes "poni").
    if (ends_with(w, "ies") && w.size() == 4) return plus(cut(w, 3), "ie");
    static const Rule rules[] = {{"sses", "ss", Cond::none}, {"ies", "i", Cond::none}, {"ss", "ss", Cond::none},
                                 {"s", "", Cond::none}};
    return apply_rules(w, rules);
}

u32 step1b(const u32& w) {
    // Same split for "ied": "tied" becomes "tie", "cried" becomes "cri".
    if (ends_with(w, "ied")) return w.size() == 4 ? plus(cut(w, 3), "ie") : plus(cut(w, 3), "i");
    if (ends_with(w, "eed")) {
        u32 stem = cut(w, 3);
        // "eed" becomes "ee" only when the stem's measure is positive: "agreed" becomes "agree",
        // "feed" is unchanged (stem "f", m = 0).
        return measure(stem) > 0 ? plus(stem, "ee") : w;
    }
    u32 stem;
    bool found = false;
    // "ed" is tried before "ing", and a suffix counts only when the remainder contains a vowel:
    // "plastered" becomes "plaster", "bled" is unchanged.
    for (const char* suffix : {"ed", "ing"}) {
        if (ends_with(w, suffix)) {
            u32 candidate = cut(w, std::char_traits<char>::length(suffix));
            if (contains_vowel(candidate)) {
                stem = candidate;
                found = true;
                break;
            }
        }
    }
    if (!found) return w;
    if (ends_with(stem, "at")) return plus(stem, "e");
    if (ends_with(stem, "bl")) return plus(stem, "e");
    if (ends_with(stem, "iz")) return plus(stem, "e");
    // A doubled consonant other than l, s or z loses one letter: "hopping" becomes "hop",
    // "falling" keeps "fall".
    if (ends_double_consonant(stem)) {
        char32_t last = stem.back();
        if (last != U'l' && last != U's' && last != U'z') return cut(stem, 2) + last;
        return stem;
    }
    // A stem of measure 1 ending consonant-vowel-consonant regains e: "hoping" becomes "hope".
    if (measure(stem) == 1 && ends_cvc(stem)) return plus(stem, "e");
    return stem;
}

u32 step1c(const u32& w) {
    if (!ends_with(w, "y")) return w;
    u32 stem = cut(w, 1);
    // y becomes i when a consonant precedes it and the stem has more than one letter: "happy"
    // becomes "happi", "by" is unchanged.
    if (stem.size() > 1 && consonant(stem, stem.size() - 1)) return plus(stem, "i");
    return w;
}

u32 step2(const u32& w) {
    // "alli" becomes "al" and step2 runs again on the new ending.
    if (ends_with(w, "alli") && measure(cut(w, 4)) > 0) return step2(plus(cut(w, 4), "al"));
    static const Rule rules[] = {
        {"ational", "ate", Cond::m_pos}, {"tional", "tion", Cond::m_pos}, {"enci", "ence", Cond::m_pos},
        {"anci", "ance", Cond::m_pos},   {"izer", "ize", Cond::m_pos},    {"bli", "ble", Cond::m_pos},
        {"alli", "al", Cond::m_pos},     {"entli", "ent", Cond::m_pos},   {"eli", "e", Cond::m_pos},
        {"ousli", "ous", Cond::m_pos},   {"ization", "ize", Cond::m_pos}, {"ation", "ate", Cond::m_pos},
        {"ator", "ate", Cond::m_pos},    {"alism", "al", Cond::m_pos},    {"iveness", "ive", Cond::m_pos},
        {"fulness", "ful", Cond::m_pos}, {"ousness", "ous", Cond::m_pos}, {"aliti", "al", Cond::m_pos},
        {"iviti", "ive", Cond::m_pos},   {"biliti", "ble", Cond::m_pos},  {"fulli", "ful", Cond::m_pos},
    };
    // The first matching suffix decides: "relational" becomes "relate"; "rational" stays, because
    // its stem "r" has m = 0 and the loop returns before "tional" is tried.
    for (const Rule& r : rules) {
        if (ends_with(w, r.suffix)) {
            u32 stem = cut(w, std::char_traits<char>::length(r.suffix));
            return measure(stem) > 0 ? plus(stem, r.replacement) : w;
        }
    }
    // logi -> log when the word without "ogi" has a positive measure.
    if (ends_with(w, "logi")) return measure(cut(w, 3)) > 0 ? plus(cut(w, 4), "log") : w;
    return w;
}

u32 step3(const u32& w) {
    static const Rule rules[] = {{"icate", "ic", Cond::m_pos}, {"ative", "", Cond::m_pos}, {"alize", "al", Cond::m_pos},
                                 {"iciti", "ic", Cond::m_pos}, {"ical", "ic", Cond::m_pos}, {"ful", "", Cond::m_pos},
                                 {"ness", "", Cond::m_pos}};
    return apply_rules(w, rules);
}

u32 step4(const u32& w) {
    static const char* const suffixes[] = {"al",   "ance", "ence", "er",  "ic",  "able", "ible", "ant", "ement", "ment",
                                           "ent",  "ion",  "ou",   "ism", "ate", "iti",  "ous",  "ive", "ize"};
    for (const char* suffix : suffixes) {
        if (ends_with(w, suffix)) {
            u32 stem = cut(w, std::char_traits<char>::length(suffix));
            // The suffix goes outright when the stem's measure exceeds 1; "ion" also needs s or t
            // before it, so "adoption" becomes "adopt".
            bool ok = measure(stem) > 1;
            if (ok && std::char_traits<char>::compare(suffix, "ion", 4) == 0)
                ok = stem.back() == U's' || stem.back() == U't';
            return ok ? stem : w;
        }
    }
    return w;
}

u32 step5a(const u32& w) {
    if (!ends_with(w, "e")) return w;
    u32 stem = cut(w, 1);
    int m = measure(stem);
    // Final e goes when m > 1, or when m = 1 and the stem is not consonant-vowel-consonant:
    // "probate" becomes "probat", "cease" becomes "ceas", "rate" is kept.
    if (m > 1) return stem;
    if (m == 1 && !ends_cvc(stem)) return stem;
    return w;
}

u32 step5b(const u32& w) {
    // "ll" loses one l when the word without its last letter has m > 1: "controll" becomes
    // "control".
    if (ends_with(w, "ll")) return measure(cut(w, 1)) > 1 ? cut(w, 1) : w;
    return w;
}

const std::unordered_map<u32, u32>& irregular_forms() {
    // Built once on the first call; listed forms return their stored stem without running the
    // steps.
    static const std::unordered_map<u32, u32> pool = [] {
        std::unordered_map<u32, u32> p;
        // (form, stem)
        static const char32_t* const forms[][2] = {
            {U"sky", U"sky"},         {U"skies", U"sky"},       {U"dying", U"die"},     {U"lying", U"lie"},
            {U"tying", U"tie"},       {U"news", U"news"},       {U"innings", U"inning"}, {U"inning", U"inning"},
            {U"outings", U"outing"},  {U"outing", U"outing"},   {U"cannings", U"canning"},
            {U"canning", U"canning"}, {U"howe", U"howe"},       {U"proceed", U"proceed"},
            {U"exceed", U"exceed"},   {U"succeed", U"succeed"},
        };
        for (const auto& f : forms) p[f[0]] = f[1];
        return p;
    }();
    return pool;
}

// Final-sigma context of the capital sigma at position i (Unicode's
// Final_Sigma condition, as str.lower() checks it).
char32_t lower_sigma(const UnicodeData& u, const u32& s, size_t i) {
    // Sigma is final when the nearest character before it that is not case-ignorable is cased, and
    // the nearest such character after it is absent or not cased.
    size_t j = i;
    char32_t c = 0;
    bool found = false;
    while (j > 0) {
        c = s[--j];
        if (!u.is_case_ignorable(c)) {
            found = true;
            break;
        }
    }
    bool final_sigma = found && u.is_cased(c);
    if (final_sigma && i + 1 < s.size()) {
        size_t k = i + 1;
        for (; k < s.size(); ++k) {
            c = s[k];
            if (!u.is_case_ignorable(c)) break;
        }
        final_sigma = k == s.size() || !u.is_cased(c);
    }
    return final_sigma ? 0x3C2 : 0x3C3;
}

}  // namespace

// ------------------------------------------------------------------ public --

std::vector<std::u32string> word_tokens(const UnicodeData& u, const std::u32string& input) {
    u32 t = starting_quotes(input);
    // A double quote at the very start opens a quotation and becomes ``.
    if (!t.empty() && t[0] == U'"') t = U"``" + t.substr(1);
    t = pad_literal(t, "``");
    t = opening_double_quotes(t);
    t = opening_single_quote(u, t);

    // The final-stop rule runs twice: spaced here, then unspaced after the symbol padding below.
    t = final_period(u, t, true);
    t = colon_comma_before_non_digit(u, t);
    t = colon_comma_at_end(t);
    t = dot_runs(t);
    // Each of these symbols is padded wherever it occurs.
    t = pad_each(t, [](char32_t c) { return c == U';' || c == U'@' || c == U'#' || c == U'$' || c == U'%' || c == U'&'; });
    t = final_period(u, t, false);
    t = pad_each(t, [](char32_t c) { return c == U'?' || c == U'!'; });
    t = closing_single_quote(t);
    t = pad_each(t, [](char32_t c) { return c == U'*'; });

    t = pad_each(t, [](char32_t c) {
        return c == U']' || c == U'[' || c == U'(' || c == U')' || c == U'{' || c == U'}' || c == U'<' || c == U'>';
    });
    t = pad_literal(t, "--");
    // Blanks around the whole text let the clitic and contraction passes, which need a blank next
    // to each form, match at the very start and end.
    t = U" " + t + U" ";

    t = pad_each(t, [](char32_t c) { return c == 0xBB || c == 0x201D || c == 0x2019; });
    t = closing_double_quotes(t);
    t = collapse_whitespace(u, t);
    t = trailing_clitics(t, false);
    t = trailing_clitics(t, true);

    // Each contraction pass scans the output of the previous one, so the splits add up.
    t = split_contraction(u, t, "can", "not", false);
    t = split_contraction(u, t, "d", "'ye", false);
    t = split_contraction(u, t, "gim", "me", false);
    t = split_contraction(u, t, "gon", "na", false);
    t = split_contraction(u, t, "got", "ta", false);
    t = split_contraction(u, t, "lem", "me", false);
    t = split_contraction(u, t, "more", "'n", false);
    t = split_contraction(u, t, "wan", "na", true);
    t = split_t_contraction(u, t, "is");
    t = split_t_contraction(u, t, "was");

    std::vector<u32> tokens;
    for (size_t i = 0; i < t.size();) {
        while (i < t.size() && is_space(u, t[i])) ++i;
        size_t j = i;
        while (j < t.size() && !is_space(u, t[j])) ++j;
        // Splitting on whitespace runs skips empty pieces, so the blanks added by padding leave no
        // empty tokens.
        if (j > i) tokens.emplace_back(t, i, j - i);
        i = j;
    }
    return tokens;
}

bool is_letters(const UnicodeData& u, const std::u32string& token) {
    // An empty token counts as not all letters.
    if (token.empty()) return false;
    for (char32_t c : token)
        if (!is_alpha(u, c)) return false;
    return true;
}

std::u32string lower(const UnicodeData& u, const std::u32string& s) {
    u32 out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c < 128) {
            // ASCII lowers directly, capital sigma by its context, anything else by the tables'
            // full mapping, which may give up to three characters.
            out += (c >= U'A' && c <= U'Z') ? c + 32 : c;
        } else if (c == 0x3A3) {
            out += lower_sigma(u, s, i);
        } else {
            char32_t mapped[3];
            int k = u.to_lower_full(c, mapped);
            for (int m = 0; m < k; ++m) out += mapped[m];
        }
    }
    return out;
}

std::u32string porter_stem(const UnicodeData& u, const std::u32string& word) {
    u32 stem = lower(u, word);
    const auto& pool = irregular_forms();
    auto hit = pool.find(word);
    if (hit != pool.end()) return pool.at(stem);
    // Words listed among the irregular forms skip the steps; words of up to two characters are
    // only lowered.
    if (word.size() <= 2) return stem;
    stem = step1a(stem);
    stem = step1b(stem);
    stem = step1c(stem);
    stem = step2(stem);
    stem = step3(stem);
    stem = step4(stem);
    stem = step5a(stem);
    stem = step5b(stem);
    return stem;
}

std::vector<std::u32string> description_tokens(const UnicodeData& u, const std::u32string& description) {
    std::vector<u32> out;
    for (const u32& token : word_tokens(u, description))
        if (is_letters(u, token)) out.push_back(porter_stem(u, lower(u, token)));
    return out;
}

long find_site_code(const std::u32string& label) {
    auto letter = [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); };
    auto digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    // First position of three ASCII letters followed by two ASCII digits, e.g. "ab-cde12" gives 3;
    // -1 when there is none.
    for (size_t i = 0; i + 5 <= label.size(); ++i)
        if (letter(label[i]) && letter(label[i + 1]) && letter(label[i + 2]) && digit(label[i + 3]) &&
            digit(label[i + 4]))
            return static_cast<long>(i);
    return -1;
}

void append_hostname_tokens(const std::u32string& hostname, std::vector<std::u32string>& out) {
    size_t start = 0;
    while (true) {
        size_t dot = hostname.find(U'.', start);
        u32 label = hostname.substr(start, dot == u32::npos ? u32::npos : dot - start);
        // Each dot-separated label adds the letter and digit parts of its first code, or, for a
        // four-character label without one, its two halves: "ab34" adds "ab" and "34". Other
        // labels add nothing.
        long at_code = find_site_code(label);
        if (at_code >= 0) {
            out.push_back(label.substr(static_cast<size_t>(at_code), 3));
            out.push_back(label.substr(static_cast<size_t>(at_code) + 3, 2));
        } else if (label.size() == 4) {
            out.push_back(label.substr(0, 2));
            out.push_back(label.substr(2, 2));
        }
        if (dot == u32::npos) break;
        start = dot + 1;
    }
}

TokenCounts TokenCounts::of(const std::vector<int32_t>& ids) {
    TokenCounts tc;
    tc.length = static_cast<int64_t>(ids.size());
    // Counts come out sorted by id, which bleu1 needs for its merge; ids {5, 2, 5} give (2, 1),
    // (5, 2) with length 3.
    std::vector<int32_t> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        tc.counts.emplace_back(sorted[i], static_cast<int32_t>(j - i));
        i = j;
    }
    return tc;
}

Bleu1 bleu1(const std::vector<const TokenCounts*>& references, const TokenCounts& hyp) {
    Bleu1 result;
    const auto& h = hyp.counts;
    std::vector<int32_t> best(h.size(), 0);
    int64_t closest = -1;
    for (const TokenCounts* ref : references) {
        const auto& r = ref->counts;
        size_t a = 0, b = 0;
        // A merge of two id-sorted lists: best[a] keeps the largest count of hypothesis id a in
        // any reference.
        while (a < h.size() && b < r.size()) {
            if (h[a].first < r[b].first) ++a;
            else if (r[b].first < h[a].first) ++b;
            else {
                best[a] = std::max(best[a], r[b].second);
                ++a;
                ++b;
            }
        }
        // The reference length closest to the hypothesis length, the shorter on a tie.
        const int64_t len = ref->length;
        // The first reference sets closest; later ones replace it when nearer to the hypothesis
        // length.
        if (closest < 0) {
            closest = len;
        } else {
            int64_t dn = std::llabs(len - hyp.length), dc = std::llabs(closest - hyp.length);
            if (dn < dc || (dn == dc && len < closest)) closest = len;
        }
    }
    int64_t clipped = 0;
    // Each hypothesis count is capped by its best reference count: 3 occurrences against at most 2
    // in any reference give 2.
    for (size_t a = 0; a < h.size(); ++a) clipped += std::min(h[a].second, best[a]);
    // No clipped match, which includes an empty hypothesis, returns before zero and value are set,
    // so the division below never sees length 0.
    if (clipped == 0) return result;
    const double precision = static_cast<double>(clipped) / static_cast<double>(hyp.length);
    double bp = 1.0;
    // The penalty applies when the hypothesis is not longer than the closest reference: length 4
    // against 5 gives exp(1 - 5/4), about 0.78.
    if (!(hyp.length > closest))
        bp = std::exp(1.0 - static_cast<double>(closest) / static_cast<double>(hyp.length));
    result.zero = false;
    result.value = bp * std::exp(std::log(precision));
    return result;
}

bool local_seconds(int64_t year, int month, int day, int hour, int minute, int second, double& seconds) {
    std::tm tm{};
    // Years outside int range after the 1900 offset are rejected before narrowing.
    if (year - 1900 < INT32_MIN || year - 1900 > INT32_MAX) return false;
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies; mktime also normalises out-of-range
    // fields.
    tm.tm_isdst = -1;
    tm.tm_wday = -1;  // left unchanged only when mktime fails
    std::time_t t = std::mktime(&tm);
    // -1 is also a valid time, one second before the epoch, so failure is told apart by tm_wday,
    // which a successful mktime sets.
    if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return false;
    seconds = static_cast<double>(t);
    return true;
}

void civil_from_seconds(int64_t s, int64_t& year, int& month, int& day, int& hour, int& minute, int& second) {
    // Floor division: s = -1 gives days -1 and rem 86399, i.e. 23:59:59 of the day before.
    int64_t days = s / 86400, rem = s % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    hour = static_cast<int>(rem / 3600);
    minute = static_cast<int>(rem % 3600 / 60);
    second = static_cast<int>(rem % 60);
    // Days to civil date (proleptic Gregorian).
    int64_t z = days + 719468;
    // era is a floor division, so negative day counts fall into the era before.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // mp counts months from March, so January and February (mp 10 and 11) belong to the next civil
    // year, hence the + 1.
    year = y + (month <= 2 ? 1 : 0);
}

std::vector<int64_t> positions_between(const std::vector<double>& sorted_times, const std::vector<int64_t>& order,
                                       double lo, double hi) {
    std::vector<int64_t> out;
    // Rejects hi < lo; the negated test also rejects NaN bounds.
    if (!(lo <= hi)) return out;
    auto first = std::lower_bound(sorted_times.begin(), sorted_times.end(), lo);
    auto last = std::upper_bound(first, sorted_times.end(), hi);
    // sorted_times and order run in parallel: the order entries of every time within [lo, hi] are
    // copied, then sorted ascending.
    out.assign(order.begin() + (first - sorted_times.begin()), order.begin() + (last - sorted_times.begin()));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vk
