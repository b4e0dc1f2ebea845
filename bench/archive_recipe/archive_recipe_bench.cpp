// Parse, validate and write a recipe at the limits (100000 entries, 200001 spans), beside a plain
// nlohmann DOM parse of the same text. Figures are bytes of recipe text per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>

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

constexpr std::size_t kFiles = 100000;
constexpr std::uint64_t kHeaderBytes = 256;

std::string hexOf(std::uint64_t seed, std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(digits, '0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = kHex[state & 0xF];
    }
    return text;
}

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
    recipe.archive_sha256 = *owned.copyString(hexOf(0, 64));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < kFiles; ++i) {
        Span header;
        header.literal_hex = *owned.copyString(hexOf(i + 1, kHeaderBytes * 2));
        header.size = kHeaderBytes;
        offset += kHeaderBytes;
        char path[96];
        std::snprintf(path, sizeof path, "Contents/Resources/group%03zu/item%06zu.bin", i % 997, i);
        Entry entry;
        entry.path = *owned.copyString(path);
        entry.kind = Kind::File;
        entry.mode = 0644;
        entry.size = (i * 7919) % 20000;
        entry.sha256 = *owned.copyString(hexOf(i + 1000003, 64));
        entry.tar_offset = offset;
        Span content;
        content.path = entry.path;
        content.size = entry.size;
        offset += entry.size;
        if (!owned.appendEntry(entry) || !owned.appendSpan(header) || !owned.appendSpan(content))
            die("append");
    }
    std::uint64_t trailer = 1024 + (512 - offset % 512) % 512;
    Span end;
    end.literal_hex = *owned.copyString(std::string(trailer * 2, '0'));
    end.size = trailer;
    if (!owned.appendSpan(end))
        die("append");
    recipe.archive_size = offset + trailer;
    if (!archive_recipe::validate(std::pmr::get_default_resource(), recipe))
        die("generated recipe is not valid");
    return owned;
}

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

void setRate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(recipeText().size()));
    state.counters["text_MB"] = static_cast<double>(recipeText().size()) / 1e6;
}

// parse = strict read into the arena + validate, as callers use it.
void BM_RecipeParse(benchmark::State& state) {
    const std::string& text = recipeText();
    for (auto _ : state) {
        auto owned = archive_recipe::parse(std::pmr::get_default_resource(), text);
        if (!owned)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(owned);
    }
    setRate(state);
}

// The strict record read alone, without validation.
void BM_RecipeReadOnly(benchmark::State& state) {
    const std::string& text = recipeText();
    for (auto _ : state) {
        Owned owned;
        base::json::ReadOptions options;
        options.strings = owned.arena();
        if (!base::json::read(text, owned.recipe(), options))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(owned);
    }
    setRate(state);
}

void BM_RecipeValidate(benchmark::State& state) {
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), recipeText());
    if (!owned) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        auto result = archive_recipe::validate(std::pmr::get_default_resource(), owned->recipe());
        if (!result)
            state.SkipWithError("validate failed");
    }
    setRate(state);
}

void BM_RecipeStringify(benchmark::State& state) {
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), recipeText());
    if (!owned) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        platform::CountingWriter writer;
        if (!archive_recipe::stringifyRecipe(owned->recipe(), writer) || !writer.flush())
            state.SkipWithError("stringify failed");
    }
    setRate(state);
}

void BM_RecipeStringifyToMemory(benchmark::State& state) {
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), recipeText());
    if (!owned) {
        state.SkipWithError("parse failed");
        return;
    }
    for (auto _ : state) {
        platform::MemoryWriter writer;
        if (!archive_recipe::stringifyRecipe(owned->recipe(), writer) || !writer.flush())
            state.SkipWithError("stringify failed");
        benchmark::DoNotOptimize(writer.data().data());
    }
    setRate(state);
}

// The standard tool doing the nearest work: nlohmann's DOM parse of the same text.
void BM_NlohmannDomParse(benchmark::State& state) {
    const std::string& text = recipeText();
    for (auto _ : state) {
        auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (document.is_discarded())
            state.SkipWithError("nlohmann parse failed");
        benchmark::DoNotOptimize(document);
    }
    setRate(state);
}

// And nlohmann's DOM dump of the same document.
void BM_NlohmannDomDump(benchmark::State& state) {
    auto document = nlohmann::json::parse(recipeText());
    for (auto _ : state) {
        std::string dumped = document.dump();
        benchmark::DoNotOptimize(dumped.data());
    }
    setRate(state);
}

}  // namespace

BENCHMARK(BM_RecipeParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecipeReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecipeValidate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecipeStringify)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecipeStringifyToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NlohmannDomDump)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
