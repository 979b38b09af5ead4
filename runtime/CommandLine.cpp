/*
 * Walks the line once with a single index, taking the program name first under its own simpler
 * quoting, then the remaining words.
 */
#include "runtime/CommandLine.h"

namespace zoimage {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();

  std::string program;
  for (bool quoted = false; i < n && (quoted || !IsBlank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  // Pushed even when empty, so the result has at least one element.
  words.push_back(std::move(program));

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') ++slashes, ++i;
        if (i < n && line[i] == '"') {
          // Three backslashes before a quote give one backslash and a literal quote; after two,
          // the quote stays unread and the next pass toggles quoted.
          word.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        ++i;
        if (quoted && i < n && line[i] == '"') {
          word += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
      } else {
        word += line[i++];
      }
    }
    // A bare pair of quotes arrives here as an empty word and is kept.
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace zoimage
