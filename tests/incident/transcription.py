"""The incident similarity written plainly with nltk, pandas and the time
module: what the compiled helpers must reproduce exactly."""
import re
import time

from nltk.stem import PorterStemmer
from nltk.tokenize import word_tokenize
from nltk.translate.bleu_score import sentence_bleu

SITE = re.compile("[a-zA-Z]{3}[0-9]{2}")


def outage_seconds(value):
    return time.mktime(value.timetuple()) - 18000


def find_incident_indices(column, start, end):
    seconds = [outage_seconds(v) for v in column.tolist()]
    return [i for i in range(len(seconds)) if start <= seconds[i] and end >= seconds[i]]


def listify_hostname(index, hostnames_list):
    tokens = []
    for host in hostnames_list[index]:
        for label in host.split("."):
            found = SITE.search(label)
            if found:
                tokens += [found.group(0)[:3], found.group(0)[3:]]
            elif len(label) == 4:
                tokens += [label[:2], label[2:]]
    return tokens


def description_tokens(text, stemmer):
    # One line: the descriptions hold no sentence-ending full stops (see the
    # tokenizer tests).
    return [stemmer.stem(t.lower()) for t in word_tokenize(text, preserve_line=True) if t.isalpha()]


def pairwise_bleu(index1_list, index2, descriptions, hostnames):
    stemmer = PorterStemmer()
    refs = [description_tokens(descriptions[i], stemmer) + listify_hostname(i, hostnames) for i in index1_list]
    hyp = description_tokens(descriptions[index2], stemmer) + listify_hostname(index2, hostnames)
    if not refs:
        return 0
    return sentence_bleu(refs, hyp, weights=(1, 0, 0, 0))


def return_similarity_scores(index, end_times, before, after, outage, hostname_column, description_column):
    hostnames, descriptions = hostname_column.tolist(), description_column.tolist()
    scores = []
    for t in end_times:
        near = find_incident_indices(outage, t - before, t + after)
        if index in near:
            near.remove(index)
        scores.append(pairwise_bleu(near, index, descriptions, hostnames))
    return scores


def compute_dropped_score(r, index, before, after, df):
    times = [m[2] for m in r]
    weights = [1 - abs(m[0]) for m in r]
    scores = return_similarity_scores(index, times, before, after, df["Outage Start"], df["hostnames"],
                                      df["Description w/o hostnames"])
    total = 0
    for w, s in zip(weights, scores):
        total += w * s
    return total / sum(weights)
