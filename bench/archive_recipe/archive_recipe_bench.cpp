// Parse, validate and write a recipe at the limits (100000 entries, 200001 spans), each beside the
// nearest standard work on the same text (nlohmann's DOM parse, SAX pass or dump), three samples
// each, ours and the tool's alternated, reported as min and median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/recipe_json.h"
#include "platform/byte_writer.h"

namespace {

using archive_recipe::Entry;
using archive_recipe::Kind;
using archive_recipe::Owned;
using archive_recipe::Span;

// Entry count that sets the scale of the recipe: reserve() is asked for this many entries and 2 *
// 100000 + 1 = 200001 spans, so it must stay in step with the loop in buildRecipe().
constexpr std::size_t kFiles = 100000;
// Size in bytes of the literal span before each file; as hex it takes twice as many characters,
// 512.
constexpr std::uint64_t kHeaderBytes = 256;

// Deterministic filler: the same seed gives the same digits in every run, so samples from
// different runs read the same text. Each digit is the low four bits of one xorshift step.
std::string hexOf(std::uint64_t seed, std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(digits, '0');
    // The + 1 gives seed 0 a non-zero start. Xorshift cannot leave state 0, and the text would
    // then be all '0'.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = kHex[state & 0xF];
    }
    return text;
}

// For set-up only: it ends the whole program, since no benchmark has a meaningful input without
// the recipe. Failures inside a benchmark go through SkipWithError instead.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
}

// 100000 file entries, each preceded by a literal span (its "header"), and one trailer span
// that pads the archive to whole blocks plus 1024 bytes: 200001 spans.
Owned buildRecipe() {
    Owned owned;
    if (!owned.reserve(kFiles, 2 * kFiles + 1))
        die("reserve");
    auto& recipe = owned.recipe();
    recipe.root = *owned.copyString("Generated.app");
    // The digests here are made up, not computed from any content; they only need the right
    // length, 64 hex digits. Seed 0 is the archive's, 1 to 100000 the headers', and 1000003
    // upwards the files', so no seed is used twice.
    recipe.archive_sha256 = *owned.copyString(hexOf(0, 64));
    // Running position in the imagined archive. It moves past the header before tar_offset is
    // taken and past the content afterwards, so tar_offset points at the first content byte. Entry
    // 0 has offset 256 and size 0; entry 1 has offset 512 and size 7919; entry 2 has offset 512 +
    // 7919 + 256 = 8687.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < kFiles; ++i) {
        Span header;
        header.literal_hex = *owned.copyString(hexOf(i + 1, kHeaderBytes * 2));
        header.size = kHeaderBytes;
        offset += kHeaderBytes;
        char path[96];
        // The item number keeps every path unique, while i % 997 spreads the files over 997
        // folders, so neighbouring entries lie in different folders.
        std::snprintf(path, sizeof path, "Contents/Resources/group%03zu/item%06zu.bin", i % 997, i);
        Entry entry;
        entry.path = *owned.copyString(path);
        entry.kind = Kind::File;
        entry.mode = 0644;
        // Varied sizes from 0 to 19999 without a random source. 7919 shares no factor with 20000,
        // so each size comes up five times in 100000 entries, and five files are empty; those
        // still get a content span, of size 0.
        entry.size = (i * 7919) % 20000;
        entry.sha256 = *owned.copyString(hexOf(i + 1000003, 64));
        entry.tar_offset = offset;
        Span content;
        content.path = entry.path;
        content.size = entry.size;
        offset += entry.size;
        // Span order is archive order: the literal header must be appended before the content it
        // precedes.
        if (!owned.appendEntry(entry) || !owned.appendSpan(header) || !owned.appendSpan(content))
            die("append");
    }
    // The outer % 512 turns a padding of 512 into 0 when offset is already aligned. Here the
    // contents sum to 999950000 and the headers to 25600000, so offset is 1025550000, which leaves
    // 176 over a block; the padding is 336 and the trailer 1360 bytes.
    std::uint64_t trailer = 1024 + (512 - offset % 512) % 512;
    Span end;
    end.literal_hex = *owned.copyString(std::string(trailer * 2, '0'));
    end.size = trailer;
    if (!owned.appendSpan(end))
        die("append");
    // The archive size equals the sum of all span sizes, here 1025551360, a whole number of
    // 512-byte blocks.
    recipe.archive_size = offset + trailer;
    if (!archive_recipe::validate(std::pmr::get_default_resource(), recipe))
        die("generated recipe is not valid");
    return owned;
}

// Built on the first call and shared by all benchmarks. The recipe it came from is freed when the
// lambda returns, so only the text stays in memory. Each benchmark calls this before its first
// timed sample, which keeps the build out of the figures.
const std::string& recipeText() {
    static const std::string text = [] {
        Owned owned = buildRecipe();
        platform::MemoryWriter writer;
        if (!archive_recipe::stringifyRecipe(owned.recipe(), writer) || !writer.flush())
            die("stringify");
        return writer.take();
    }();
    return text;
}

constexpr int kSamples = 3;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// min() and median() need at least one sample; both read an element without checking for an empty
// list.
struct Samples {
    std::vector<double> values;
    double min() const { return *std::min_element(values.begin(), values.end()); }
    double median() const {
        // Sorts a copy, so values keeps the order in which the samples were taken. With three
        // samples the median is sorted[1].
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        std::size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};

// Objects local to the work are destroyed before the clock is read again, so a sample includes
// freeing the result, for ours and the tool alike.
template <class Work>
void time(Samples& samples, Work work) {
    double start = now();
    work();
    samples.values.push_back(now() - start);
}

void report(benchmark::State& state, const Samples& ours, const Samples& tool) {
    // Called once, after the loop, which fits only because the benchmarks are registered with
    // Iterations(1); manual time is summed over calls and divided by the iterations.
    state.SetIterationTime(ours.min());
    state.counters["ours_min_s"] = ours.min();
    state.counters["ours_med_s"] = ours.median();
    state.counters["tool_min_s"] = tool.min();
    state.counters["tool_med_s"] = tool.median();
    // Ours over the tool's: 0.5 means ours took half the time.
    state.counters["ratio_min"] = ours.min() / tool.min();
    state.counters["ratio_med"] = ours.median() / tool.median();
    state.counters["text_MB"] = static_cast<double>(recipeText().size()) / 1e6;
}

// parse (strict read into the arena + validate, as callers use it)  vs  nlohmann's DOM parse of
// the same text, alternated.
void RecipeParse(benchmark::State& state) {
    const std::string& text = recipeText();
    Samples ours, tool;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            time(ours, [&] {
                auto owned = archive_recipe::parse(std::pmr::get_default_resource(), text);
                if (!owned)
                    state.SkipWithError("parse failed");
                benchmark::DoNotOptimize(owned);
            });
            time(tool, [&] {
                // Without exceptions a syntax error yields a discarded value, which the next check
                // looks for.
                auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
                if (document.is_discarded())
                    state.SkipWithError("nlohmann parse failed");
                benchmark::DoNotOptimize(document);
            });
        }
    }
    report(state, ours, tool);
}

// The strict record read alone (no validation)  vs  nlohmann's SAX pass with no handler work, the
// tokenizing the record reader is built on.
void RecipeReadOnly(benchmark::State& state) {
    const std::string& text = recipeText();
    Samples ours, tool;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            time(ours, [&] {
                Owned owned;
                base::json::ReadOptions options;
                // Hands the reader the arena of the same Owned that holds the recipe, so the
                // strings and the records that refer to them share one owner.
                options.strings = owned.arena();
                if (!base::json::read(text, owned.recipe(), options))
                    state.SkipWithError("read failed");
                benchmark::DoNotOptimize(owned);
            });
            time(tool, [&] {
                // Returning true tells the parser to go on, so the whole text is tokenized and
                // nothing is built. Only parse_error returns false, which makes sax_parse report
                // failure.
                struct Nothing final : nlohmann::json_sax<nlohmann::json> {
                    bool null() override { return true; }
                    bool boolean(bool) override { return true; }
                    bool number_integer(number_integer_t) override { return true; }
                    bool number_unsigned(number_unsigned_t) override { return true; }
                    bool number_float(number_float_t, const string_t&) override { return true; }
                    bool string(string_t&) override { return true; }
                    bool binary(binary_t&) override { return true; }
                    bool start_object(std::size_t) override { return true; }
                    bool key(string_t&) override { return true; }
                    bool end_object() override { return true; }
                    bool start_array(std::size_t) override { return true; }
                    bool end_array() override { return true; }
                    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
                        return false;
                    }
                } nothing;
                if (!nlohmann::json::sax_parse(text, &nothing))
                    state.SkipWithError("nlohmann SAX failed");
            });
        }
    }
    report(state, ours, tool);
}

// validate alone on a parsed recipe  vs  nlohmann's DOM parse, the nearest standard work.
void RecipeValidate(benchmark::State& state) {
    // Parsed once, outside the timing; every sample validates this same recipe, which parse has
    // already accepted, so the full successful path is measured.
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), recipeText());
    if (!owned) {
        state.SkipWithError("parse failed");
        return;
    }
    Samples ours, tool;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            time(ours, [&] {
                if (!archive_recipe::validate(std::pmr::get_default_resource(), owned->recipe()))
                    state.SkipWithError("validate failed");
            });
            time(tool, [&] {
                auto document = nlohmann::json::parse(recipeText(), nullptr, false);
                benchmark::DoNotOptimize(document);
            });
        }
    }
    report(state, ours, tool);
}

// stringifyRecipe into memory  vs  nlohmann's DOM dump of the same document, alternated. The
// written texts are dropped at once, so the benchmark holds one copy of the recipe text besides
// the one being written.
void RecipeStringify(benchmark::State& state) {
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), recipeText());
    // Also made once, outside the timing. Unlike the timed parses, this one throws on bad text.
    auto document = nlohmann::json::parse(recipeText());
    if (!owned) {
        state.SkipWithError("parse failed");
        return;
    }
    Samples ours, tool;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            time(ours, [&] {
                platform::MemoryWriter writer;
                // flush() belongs to the timed work, so the sample ends with the complete text in
                // memory.
                if (!archive_recipe::stringifyRecipe(owned->recipe(), writer) || !writer.flush())
                    state.SkipWithError("stringify failed");
                benchmark::DoNotOptimize(writer.data().data());
            });
            time(tool, [&] {
                std::string dumped = document.dump();
                benchmark::DoNotOptimize(dumped.data());
            });
        }
    }
    report(state, ours, tool);
}

}  // namespace

// Manual time makes the reported figure our fastest sample, not the loop's wall time, which also
// holds the tool's runs. One iteration stops the library from repeating the loop; kSamples does
// the repeating.
BENCHMARK(RecipeParse)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RecipeReadOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RecipeValidate)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RecipeStringify)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
