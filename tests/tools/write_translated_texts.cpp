// Writes what the translator makes of the test corpus, of generated programs and of fuzzer
// inputs into a folder, one file per program: the facts of the result, the collected vertex
// fetches and the whole text. Two folders written before and after a change of the translator,
// under the same switches, compare with diff -r.
//   movra_translated_texts <folder> [fuzzer input folder ...]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/generated_program.h"
#include "support/scoped_switch.h"
#include "support/shader_corpus.h"
#include "support/translator_fuzz.h"
#include "translator/shader_translator.h"

namespace {

namespace fs = std::filesystem;
using namespace quab2gpu;

// Puts a whole list on one line, and an empty list still leaves a line with its name, so a list
// that becomes empty shows up as a changed line.
void AppendList(std::string& out, const char* name, const std::vector<uint32_t>& values) {
  out += name;
  for (uint32_t value : values) out += " " + std::to_string(value);
  out += '\n';
}

// Runs two passes over the same program, the full translation and then CollectVertexFetches on its
// own, and sets their results in one text, facts first and the many-line shader text last.
std::string Describe(const UcodeProgram& program) {
  const TranslatedShader shader = TranslateShader(program);
  std::string out = "ok " + std::to_string(shader.ok) + "\nerror " + shader.error + '\n';
  // The longest line is the constant mask one: at most 98 characters with a ten-digit count and
  // four masks of 16 hex digits, so nothing is cut off.
  char line[160];
  std::snprintf(line, sizeof line, "textureSlotMask %08x memoryExport %d outputMask %08x\n",
                shader.textureSlotMask, shader.memoryExport ? 1 : 0, shader.outputMask);
  out += line;
  std::snprintf(line, sizeof line, "constantCount %u mask %016llx %016llx %016llx %016llx\n",
                shader.constantCount, static_cast<unsigned long long>(shader.constantMask[0]),
                static_cast<unsigned long long>(shader.constantMask[1]),
                static_cast<unsigned long long>(shader.constantMask[2]),
                static_cast<unsigned long long>(shader.constantMask[3]));
  out += line;
  AppendList(out, "vertexFetchConstants", shader.vertexFetchConstants);
  for (const VertexFetchRecord& record : shader.vertexFetchRecords) {
    std::snprintf(line, sizeof line, "record %08x %08x %08x %08x\n", record.dwords[0],
                  record.dwords[1], record.dwords[2], record.dwords[3]);
    out += line;
  }
  for (ReachNode node : shader.reachNodes) {
    std::snprintf(line, sizeof line, "node %016llx\n", static_cast<unsigned long long>(node));
    out += line;
  }
  for (const FetchReach& reach : shader.fetchReaches) {
    std::snprintf(line, sizeof line, "reach %u %u %u %u\n", reach.fetchConstant, reach.stride,
                  reach.offset, reach.indexNode);
    out += line;
  }
  // A fresh result keeps the collecting pass apart from the translation above, so the two lists of
  // fetch constants can be compared within one file.
  TranslatedShader collected;
  const bool collects = CollectVertexFetches(program, collected);
  out += "collected " + std::to_string(collects) + '\n';
  AppendList(out, "collectedConstants", collected.vertexFetchConstants);
  out += "collectedRecords " + std::to_string(collected.vertexFetchRecords.size()) + '\n';
  out += "--- text\n";
  out += shader.hlsl;
  return out;
}

// Binary mode keeps newlines as they are in the text, and an existing file is replaced. A failed
// open leaves the stream in a failed state, so the one test after the write reports that as well.
bool Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) return true;
  std::fprintf(stderr, "texts: cannot write %s\n", path.string().c_str());
  return false;
}

// Keeps letters, digits, underscores and hyphens and turns every other byte into an underscore, so
// no path separator gets through: "seed-01.bin" becomes "seed-01_bin", to which the caller adds
// ".txt".
std::string FileName(const std::string& name) {
  std::string file;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    file += keep ? c : '_';
  }
  return file;
}

// A fuzzer input as RunTranslatorInput reads it; node lists translate nothing and are left out.
bool DescribeInput(const std::vector<uint8_t>& bytes, std::string& out) {
  // The empty test must come first: it guards the read of the flag byte and the size minus one
  // below. On false, the output text is left untouched.
  if (bytes.empty() || (bytes[0] & movratest::kFuzzNodeList) != 0) return false;
  const uint8_t flags = bytes[0];
  // Whole dwords after the flag byte; leftover bytes are dropped. An input of 11 bytes gives 10 /
  // 4 = 2 words.
  std::vector<uint32_t> words((bytes.size() - 1) / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data() + 1, words.size() * 4);
  // The three switches are named locals that live until the return, so both the parse and the
  // translation in Describe run under them.
  movratest::ScopedSwitch noForward("MOVRA_NO_FORWARD_CF",
                                    (flags & movratest::kFuzzNoForward) ? "1" : nullptr);
  movratest::ScopedSwitch noReachable("MOVRA_NO_REACHABLE_CF",
                                      (flags & movratest::kFuzzNoReachable) ? "1" : nullptr);
  movratest::ScopedSwitch noPastEnd("MOVRA_NO_CF_PAST_END",
                                    (flags & movratest::kFuzzNoPastEnd) ? "1" : nullptr);
  UcodeProgram program;
  ParseUcodeProgram(program, words.data(), static_cast<uint32_t>(words.size()),
                    (flags & movratest::kFuzzPixel) ? 1 : 0);
  out = Describe(program);
  return true;
}

}  // namespace

// Returns 2 without a folder argument, 1 if a file could not be written and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [fuzzer input folder ...]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code error;
  // Creates the output folder too if it is missing. The error code overload does not throw, so a
  // folder that cannot be made shows up as failed writes.
  for (const char* part : {"corpus", "generated", "inputs"})
    fs::create_directories(folder / part, error);
  size_t written = 0;
  bool good = true;

  for (const movratest::CorpusProgram& entry : movratest::ShaderCorpus()) {
    // Write stands left of the && so that it still runs after an earlier failure, while the result
    // stays false.
    good = Write(folder / "corpus" / (FileName(entry.name) + ".txt"), Describe(entry.program)) &&
           good;
    ++written;
  }
  // 2 types x 5 sizes x 40 seeds make 400 programs. The name holds all three values, as in
  // ps_312_7.txt, so no two share a file.
  for (uint8_t type : {0, 1}) {
    for (uint32_t dwords : {24u, 60u, 100u, 312u, 1000u}) {
      for (uint32_t seed = 1; seed <= 40; ++seed) {
        const std::string name = std::string(type ? "ps_" : "vs_") + std::to_string(dwords) +
                                 "_" + std::to_string(seed) + ".txt";
        good = Write(folder / "generated" / name,
                     Describe(movratest::GeneratedProgram(type, dwords, seed))) &&
               good;
        ++written;
      }
    }
  }
  for (int k = 2; k < argc; ++k) {
    // A folder that cannot be opened gives an empty loop instead of an exception. Subfolders are
    // not entered.
    for (const fs::directory_entry& file : fs::directory_iterator(argv[k], error)) {
      if (!file.is_regular_file()) continue;
      std::ifstream in(file.path(), std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      std::string text;
      if (!DescribeInput(bytes, text)) continue;
      good = Write(folder / "inputs" / (FileName(file.path().filename().string()) + ".txt"),
                   text) &&
             good;
      ++written;
    }
  }
  std::printf("texts: %zu programs written to %s\n", written, folder.string().c_str());
  return good ? 0 : 1;
}
