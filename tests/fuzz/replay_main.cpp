// Runs the fuzz target's inputs outside libFuzzer: every file named on the
// command line, or every file of a named directory. With --expect-mounted
// each input must mount (the seed corpus); the target itself aborts on any
// fault.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/box_image_fuzz.h"

namespace {

std::vector<std::filesystem::path> Inputs(int argc, char **argv, int first)
{
    std::vector<std::filesystem::path> inputs;
    for (int i = first; i < argc; ++i) {
        const std::filesystem::path p = argv[i];
        if (std::filesystem::is_directory(p)) {
            for (const auto &entry : std::filesystem::directory_iterator(p))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        } else {
            inputs.push_back(p);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool expectMounted = argc > 1 && std::strcmp(argv[1], "--expect-mounted") == 0;
    const std::vector<std::filesystem::path> inputs = Inputs(argc, argv, expectMounted ? 2 : 1);
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s [--expect-mounted] input-file-or-directory...\n", argv[0]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    int failed = 0;
    for (const auto &path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        const FuzzOutcome &o = LastFuzzOutcome();
        std::fprintf(stderr, "%s: %zu bytes, %s, %s, %s\n", path.filename().c_str(), bytes.size(),
                     o.mounted ? "mounted" : "not mounted", o.trusted ? "clean" : "not clean",
                     o.stored ? "stored" : "not stored");
        if (expectMounted && !o.mounted)
            ++failed;
    }
    return failed == 0 ? 0 : 1;
}
