// Text kernels of the incident runner: the English word tokenizer, letter
// tokens lower-cased and Porter-stemmed, host-name tokens, datacenter codes,
// BLEU-1 of token-count vectors and local outage times.
//
// Strings are sequences of Unicode code points (std::u32string), as Python's
// str holds them; character classes, case mappings and whitespace follow
// Python's own Unicode tables (ASCII classified here, every other character
// by the tables the caller passes in a UnicodeData), so tokens come out as
// Python code computing them with the re module and str methods would make
// them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vk {

// The properties of non-ASCII characters that the text kernels read, from
// the Unicode database of the interpreter whose strings they tokenize: str's
// isspace, isdecimal, isalnum and isalpha, the simple lower-case mapping,
// the full one (up to three characters written to `out`, their count
// returned), and the Cased and Case_Ignorable properties of str.lower()'s
// final-sigma rule.
struct UnicodeData {
    bool (*is_space)(char32_t);
    bool (*is_decimal)(char32_t);
    bool (*is_alnum)(char32_t);
    bool (*is_alpha)(char32_t);
    char32_t (*to_lower_simple)(char32_t);
    int (*to_lower_full)(char32_t, char32_t out[3]);
    bool (*is_cased)(char32_t);
    bool (*is_case_ignorable)(char32_t);
};

// The word tokens of one sentence as the improved Treebank tokenizer makes
// them: quotes, punctuation, brackets, double dashes and clitics split off,
// the text then cut at whitespace. No sentence splitting is done: the whole
// text counts as one line.
std::vector<std::u32string> word_tokens(const UnicodeData& u, const std::u32string& text);

// Python's str.isalpha(): at least one character and every one a letter.
bool is_letters(const UnicodeData& u, const std::u32string& token);

// Python's str.lower(), full case mapping and the final-sigma rule included.
std::u32string lower(const UnicodeData& u, const std::u32string& text);

// The Porter stemmer with the common extensions (irregular forms, short
// words kept, y after a consonant, the alli / fulli / logi rules), applied to
// `word` after lower-casing it as the stemmer does.
std::u32string porter_stem(const UnicodeData& u, const std::u32string& word);

// Description tokens: the word tokens made of letters only, lower-cased and
// stemmed, in order.
std::vector<std::u32string> description_tokens(const UnicodeData& u, const std::u32string& description);

// Leftmost occurrence of three ASCII letters followed by two ASCII digits in
// `label`, or -1.
long find_site_code(const std::u32string& label);

// Host-name tokens of one host name: each label (the parts between ".")
// gives the three letters and two digits of its leftmost site code, or, when
// exactly four characters long, its first two and last two characters.
void append_hostname_tokens(const std::u32string& hostname, std::vector<std::u32string>& out);

// A token list as sorted (token id, count) pairs, with its length.
struct TokenCounts {
    std::vector<std::pair<int32_t, int32_t>> counts;
    int64_t length = 0;
    static TokenCounts of(const std::vector<int32_t>& ids);
};

// BLEU with unigram weight only of `hypothesis` against `references`
// (clipped unigram precision times the brevity penalty against the
// reference length closest to the hypothesis length, the shorter on a tie),
// computed with the same floating-point steps as the usual Python
// implementation: exp(log(clipped / length)) times exp(1 - r / length) when
// the hypothesis is not longer than r. `zero` is set, and the value 0, when
// the hypothesis shares no token with any reference (an empty hypothesis
// included). References must be non-empty.
struct Bleu1 {
    bool zero = true;
    double value = 0.0;
};
Bleu1 bleu1(const std::vector<const TokenCounts*>& references, const TokenCounts& hypothesis);

// Seconds since the epoch of the wall-clock time given, read in the local
// time zone by the C library's mktime with the daylight-saving flag left to
// it. False when mktime reports the time out of range.
bool local_seconds(int64_t year, int month, int day, int hour, int minute, int second, double& seconds);

// Calendar fields of whole seconds since 1970-01-01 00:00:00 (proleptic
// Gregorian, no time zone).
void civil_from_seconds(int64_t seconds, int64_t& year, int& month, int& day, int& hour, int& minute, int& second);

// Positions i whose times[i] lies in [lo, hi], ascending, found by bisection
// in `order` (the positions of the finite times sorted by time).
std::vector<int64_t> positions_between(const std::vector<double>& sorted_times, const std::vector<int64_t>& order,
                                       double lo, double hi);

}  // namespace vk
