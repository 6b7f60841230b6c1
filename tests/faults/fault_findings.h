// Collects what the fault loops find and reports it once per test, grouped
// by problem: unexpected problems fail the test; problems that only the
// volume guards mend (Finding::guarded) fail it once kVolumeGuardsInPlace is
// set, and until then skip it with their list.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/faults/fault_bench.h"

// Set once a create never leaves a used entry over a cluster bitmap that it
// did not write and a store never takes a cluster that a used entry's bitmap
// claims, whatever the free bitmap says.
inline constexpr bool kVolumeGuardsInPlace = true;

class FindingLog {
public:
    void Add(const std::string &where, const Finding &f)
    {
        auto &group = (f.guarded && !kVolumeGuardsInPlace) ? guarded_ : failures_;
        group[f.what].push_back(f.detail.empty() ? where : where + "\n      " + f.detail);
    }

    // Told with every report (e.g. the order of a transfer's writes).
    void AddContext(const std::string &text) { context_ += text + "\n"; }

    void Report() const
    {
        for (const auto &[what, wheres] : failures_)
            ADD_FAILURE() << what << "\n  " << Cases(wheres) << "\n" << context_;
        if (!guarded_.empty() && failures_.empty()) {
            std::string text = context_ + "faults that the volume guards mend:";
            for (const auto &[what, wheres] : guarded_)
                text += "\n" + what + "\n  " + Cases(wheres);
            GTEST_SKIP() << text;
        }
    }

private:
    static std::string Cases(const std::vector<std::string> &wheres)
    {
        constexpr size_t kShown = 3;
        std::string text = std::to_string(wheres.size()) + " case(s), e.g.:";
        for (size_t i = 0; i < wheres.size() && i < kShown; ++i)
            text += "\n    " + wheres[i];
        return text;
    }

    std::string context_;
    std::map<std::string, std::vector<std::string>> failures_;
    std::map<std::string, std::vector<std::string>> guarded_;
};
