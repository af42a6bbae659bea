// A small stand-in for libFuzzer's main, for compilers without it: mutates the seed corpus at
// random (bit flips, inserts, deletes, copies, splices, dictionary tokens, cuts) and calls the
// target until the time is up. No coverage feedback; build it with ASan and UBSan.
//
//   <target>_fuzz <seconds> <corpus dir> [dictionary file] [seed]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Seeds and tokens are loaded up front, then main copies one seed at a time, passes it through a
// Mutator and hands the result to the target linked in with it. Some mutants return to the shared
// corpus, where later rounds start from them or splice pieces of them. A finding ends the process
// inside the target, so the closing count is printed only after every run has returned.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Each line is kept verbatim as one token. A file that cannot be opened gives an empty list, which
// turns the dictionary edit into a no-op.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> readCorpus(const std::string& dir) {
  std::vector<std::string> corpus;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    corpus.push_back(bytes.str());
  }
  // The corpus must hold at least one entry: main takes a remainder by its size, and the splice
  // edit indexes into it.
  if (corpus.empty()) corpus.emplace_back();
  return corpus;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> dictionary)
      : rng_(seed), dictionary_(std::move(dictionary)) {}

  void Mutate(std::string& s, const std::vector<std::string>& corpus) {
    for (std::size_t n = 1 + below(6); n > 0; --n) {
      // The position may equal the size, so inserts can append; edits that need an existing byte
      // check rest first. With 5 bytes left, the erase removes 1 to 5.
      const std::size_t pos = below(s.size() + 1);
      const std::size_t rest = s.size() - pos;
      switch (below(8)) {
        case 0: if (rest > 0) s[pos] = static_cast<char>(s[pos] ^ (1 << below(8))); break;
        case 1: s.insert(pos, 1, static_cast<char>(rng_())); break;
        case 2: if (rest > 0) s.erase(pos, 1 + below(std::min<std::size_t>(16, rest))); break;
        case 3: if (!dictionary_.empty()) s.insert(pos, dictionary_[below(dictionary_.size())]); break;
        case 4: {
          const std::string& other = corpus[below(corpus.size())];
          if (!other.empty()) s.insert(pos, other.substr(below(other.size()), 1 + below(32)));
          break;
        }
        case 5: if (rest > 0) s.insert(pos, s.substr(pos, 1 + below(std::min<std::size_t>(64, rest)))); break;
        // The bound 14 matches the characters in the literal, the escaped quote and backslash
        // counting once each.
        case 6: if (rest > 0) s[pos] = "{}[]\",:0-1.e\\n"[below(14)]; break;
        default: s.resize(pos); break;
      }
    }
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  std::mt19937_64 rng_;
  std::vector<std::string> dictionary_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <seconds> <corpus dir> [dictionary] [seed]\n", argv[0]);
    return 2;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
  std::vector<std::string> corpus = readCorpus(argv[2]);
  Mutator mutator(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1,
                  argc > 3 ? readLines(argv[3]) : std::vector<std::string>{});
  long executions = 0;
  std::string input;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 256 runs, so a batch under way finishes past the deadline.
    for (int i = 0; i < 256; ++i, ++executions) {
      input = corpus[static_cast<std::size_t>(executions) % corpus.size()];
      mutator.Mutate(input, corpus);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      // Keep some mutants as seeds, so changes pile up.
      if (executions % 97 == 0 && corpus.size() < 5000) corpus.push_back(input);
    }
  }
  std::printf("%s: %ld executions, no failure\n", argv[0], executions);
  return 0;
}
