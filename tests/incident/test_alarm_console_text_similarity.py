"""Tokens, stems, host-name tokens and BLEU-1 of the incident runner, pinned
against nltk's own tokenizer, stemmer and sentence_bleu."""
import math
import random

import pandas as pd
import pytest
from nltk.stem import PorterStemmer
from nltk.tokenize import NLTKWordTokenizer, word_tokenize
from nltk.tokenize.punkt import PunktSentenceTokenizer
from nltk.translate.bleu_score import sentence_bleu

from conftest import printed_lists

# nltk warns about missing 2- to 4-gram overlaps of the BLEU-1 it computes.
pytestmark = pytest.mark.filterwarnings("ignore:(?s).*contains 0 counts of:UserWarning")

FRAGMENTS = list("abcXYZ019 \t\n.,:;!?'\"`()[]{}<>-*@#$%&/_«»“”‘’„éßΣİıſK٣\x0b\xa0") + [
    "can", "not", "cannot", "'t", "is", "was", "wanna", "gonna", "gimme", "d'ye", "more'n", "'s", "'S", "n't",
    "N'T", "'ll", "'re", "'ve", "''", "``", "--", "...", "..", "the", "Running", "flies", "'m", "'d", " 'tis",
    "'TWAS", "Can", "NOT", "ıs", "'ye"]


def random_texts(seed, count, fragments=FRAGMENTS, longest=25):
    rng = random.Random(seed)
    return ["".join(rng.choice(fragments) for _ in range(rng.randint(0, longest))) for _ in range(count)]


def description_tokens(ac, capsys, descriptions):
    """The description tokens of each text, as the BLEU-1 comparison shows them."""
    capsys.readouterr()
    ac.incident_descandhostnames_pairwise_bleu(range(len(descriptions)), 0, descriptions,
                                               [[]] * len(descriptions), verbose=True)
    return printed_lists(capsys.readouterr().out)[0]


def nltk_tokens(text, stemmer=PorterStemmer()):
    return [stemmer.stem(t.lower()) for t in NLTKWordTokenizer().tokenize(text) if t.isalpha()]


def test_letter_tokens_are_those_of_nltks_word_tokenizer(ac, capsys):
    texts = random_texts(0, 4000)
    assert description_tokens(ac, capsys, texts) == [nltk_tokens(t) for t in texts]


def test_sentence_splitting_would_change_no_letter_token_of_a_description_without_full_stops():
    # word_tokenize cuts sentences first with English data that is not shipped;
    # the runner's descriptions lose every word with one or two dots to the host
    # names. Without full stops, cutting sentences (here with the data-free
    # splitter) leaves the letter tokens as they are.
    splitter, words = PunktSentenceTokenizer(), NLTKWordTokenizer()
    fragments = [p for p in FRAGMENTS if "." not in p] + ["...", "!", "?", " ", " "]
    for text in random_texts(1, 3000, fragments, 30):
        split = [t for s in splitter.tokenize(text) for t in words.tokenize(s)]
        assert [t for t in split if t.isalpha()] == [t for t in word_tokenize(text, preserve_line=True) if t.isalpha()]


def test_stems_are_those_of_nltks_porter_stemmer(ac, capsys):
    rng = random.Random(5)
    stems = ["rel", "condit", "hop", "sky", "di", "ly", "fall", "hiss", "fizz", "troubl", "siz", "conflat", "fil",
             "agr", "plaster", "motor", "happ", "enjo", "spy", "valen", "digit", "radic", "vil", "analog", "predic",
             "feud", "decis", "call", "formal", "sensib", "electr", "reviv", "allow", "airlin", "adjust", "irrit",
             "replac", "adopt", "commun", "activ", "angular", "bowdler", "probat", "ceas", "controll", "roll", "yy",
             "yay", "archaeo", "é", "ß", "Σ", "İ"]
    suffixes = ["", "s", "ies", "sses", "ss", "ed", "ing", "ied", "eed", "y", "ational", "tional", "enci", "anci",
                "izer", "bli", "alli", "entli", "eli", "ousli", "ization", "ation", "ator", "alism", "iveness",
                "fulness", "ousness", "aliti", "iviti", "biliti", "fulli", "logi", "icate", "ative", "alize", "iciti",
                "ical", "ful", "ness", "al", "ance", "ence", "er", "ic", "able", "ible", "ant", "ement", "ment", "ent",
                "sion", "tion", "ou", "ism", "ate", "iti", "ous", "ive", "ize", "e", "ll", "at", "bl", "iz"]
    words = {rng.choice(stems) + rng.choice(suffixes) + (rng.choice(suffixes) if rng.random() < 0.3 else "")
             for _ in range(8000)}
    words |= {"skies", "dying", "lying", "tying", "news", "innings", "outings", "cannings", "howe", "proceed",
              "exceed", "succeed", "ies", "tie", "yyy", "y", "Aa", "ΣΑΣ"}
    words = sorted(words)
    stemmer = PorterStemmer()
    assert description_tokens(ac, capsys, [" ".join(words)])[0] == [stemmer.stem(w.lower()) for w in words]


@pytest.mark.parametrize("hostnames, tokens", [
    (["abc12.def.qrs10"], ["abc", "12", "qrs", "10"]),
    (["QRS10X.sample"], ["QRS", "10"]),
    (["web1.ab.xyz"], ["we", "b1"]),
    (["abc123"], ["abc", "12"]),
    (["10.0.0.1"], []),
    ([], []),
    (["ab.c.d", "zzé1.x"], ["zz", "é1"]),
    (["ab12c34.def"], []),
    (["a.b.c", "qrs10.web01"], ["qrs", "10", "web", "01"]),
])
def test_host_name_tokens(ac, hostnames, tokens):
    assert ac.listify_hostname(0, [hostnames]) == tokens


def test_description_tokens_drop_non_letters_and_stem(ac, capsys):
    assert description_tokens(ac, capsys, ["3 disks full"]) == [["disk", "full"]]


def test_bleu_is_nltks_sentence_bleu_bit_for_bit(ac, capsys):
    rng = random.Random(3)
    vocab = ["aa", "bb", "cc", "dd", "ee", "ff"]  # two letters: kept as they are by the stemmer
    n = 300
    descriptions = [" ".join(rng.choice(vocab) for _ in range(rng.randint(0, 10))) for _ in range(n)]
    hostnames = [[rng.choice(["qrs10.x", "web1.y", "abc12.qrs10", "z.y"])] * rng.randint(0, 2) for _ in range(n)]

    def tokens(i):
        return descriptions[i].split() + ac.listify_hostname(i, hostnames)

    for _ in range(1500):
        refs = rng.sample(range(n), rng.randint(1, 6))
        hyp = rng.randrange(n)
        got = ac.incident_descandhostnames_pairwise_bleu(refs, hyp, descriptions, hostnames, verbose=False)
        want = sentence_bleu([tokens(i) for i in refs], tokens(hyp), weights=(1, 0, 0, 0))
        assert got == want and type(got) is type(want)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("refs, hyp, score", [
    (["disk full"], "disk full", 1.0),
    (["disk full"], "disk", math.exp(-1)),
    (["cpu high"], "disk full", 0),
    (["disk"], "", 0),
])
def test_bleu_cases(ac, refs, hyp, score):
    descriptions = refs + [hyp]
    got = ac.incident_descandhostnames_pairwise_bleu(range(len(refs)), len(refs), descriptions,
                                                     [[]] * len(descriptions), verbose=False)
    assert got == score and type(got) is type(score)


def test_bleu_without_references_is_integer_zero_and_still_prints(ac, capsys):
    got = ac.incident_descandhostnames_pairwise_bleu([], 0, ["Disks full"], [["web01.qrs10"]], verbose=True)
    assert got == 0 and type(got) is int
    assert capsys.readouterr().out == "[]\n['disk', 'full', 'web', '01', 'qrs', '10']\n"


@pytest.mark.parametrize("verbose", [False, 0, 2, "yes", None])
def test_bleu_prints_only_when_verbose_equals_true(ac, capsys, verbose):
    ac.incident_descandhostnames_pairwise_bleu([0], 1, ["a b", "a"], [[], []], verbose=verbose)
    assert capsys.readouterr().out == ""


def test_description_only_bleu_prints_the_last_reference(ac, capsys):
    descriptions = ["cpu high", "disk full", "disk"]
    got = ac.incident_desconly_pairwise_bleu([0, 1], 2, descriptions)
    assert got == sentence_bleu([["cpu", "high"], ["disk", "full"]], ["disk"], weights=(1, 0, 0, 0))
    assert capsys.readouterr().out == "['disk', 'full']\n['disk']\n"
    assert ac.incident_desconly_pairwise_bleu([], 2, descriptions) == 0
    assert capsys.readouterr().out == "[]\n['disk']\n"


def test_distance_hostnames(ac, capsys):
    hostnames = [["x.qrs10"], ["y.qrs12", "qrs12.z"], [], ["10.0.0.1"]]
    assert ac.distance_hostnames(0, 1, hostnames) == pytest.approx(1 / 3)
    assert capsys.readouterr().out == "['qrs', '10']\n['qrs', '12', 'qrs', '12']\n"
    assert ac.distance_hostnames(2, 3, hostnames) == 0.0


def test_obtain_datacenter(ac, capsys):
    df = pd.DataFrame({"hostnames": [["a.b.qrs10", "c.qrs10", "lmn03", "x.tuv04y"], ["a.xqrs10", "b.qrs10"]]})
    assert ac.obtain_datacenter(0, df, verbose=False) == ["qrs10", "tuv04"]
    assert capsys.readouterr().out == "['a.b.qrs10', 'c.qrs10', 'lmn03', 'x.tuv04y']\n"
    assert ac.obtain_datacenter(1, df) == ["qrs10", "qrs10"]
    assert capsys.readouterr().out.splitlines()[1] == "['qrs10', 'qrs10']"


@pytest.mark.parametrize("description, error", [
    (float("nan"), "expected string or bytes-like object, got 'float'"),
    (b"disk full", "cannot use a string pattern on a bytes-like object"),
])
def test_a_description_that_is_no_text_is_refused(ac, description, error):
    with pytest.raises(TypeError, match=error):
        ac.incident_descandhostnames_pairwise_bleu([], 0, [description], [[]], verbose=False)


def test_invalid_positions_raise_index_error(ac):
    with pytest.raises(IndexError):
        ac.incident_descandhostnames_pairwise_bleu([5], 0, ["a"], [[]], verbose=False)
    with pytest.raises(IndexError):
        ac.listify_hostname(2, [[]])
