// Writes the seed corpus of the box image fuzz target: small box volumes made
// by the test image builder, each cut after its last byte that is not zero
// (the fuzz target puts zeros behind its input). Recordings hold zero blocks,
// so a seed is little more than the volume's records.
//
//   make_fuzz_seeds DIRECTORY [REGRESSION_DIRECTORY]
//
// The second directory receives volumes with faults that a store must cope
// with (they go with the inputs that the fuzz target found).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "box_image/box_image.h"

namespace {

// Blocks of zeros: the content lies in the zeros behind a seed.
void ZeroFill(uint32_t, uint8_t *) {}

BoxRecording Zeros(const std::string &name, uint32_t blocks)
{
    BoxRecording r;
    r.name = name;
    r.blocks = blocks;
    r.fill = ZeroFill;
    return r;
}

MarkEntry Mark(uint32_t slot, uint32_t type, const char *name, uint32_t infoNbr, uint32_t endCluster = 0,
               uint32_t endOffset = 0)
{
    MarkEntry m{};
    m.index = slot;
    m.type = type;
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.InfoNbr = infoNbr;
    m.endCluster = endCluster;
    m.endOffset = endOffset;
    m.time = infoNbr * 2;
    return m;
}

// Start and End marks of a recording of n blocks (the End mark names no
// cluster: the seeds hold no trailers).
std::vector<MarkEntry> StartEnd(uint32_t n)
{
    return {Mark(0, kMarkTypeStart, "Start", 0), Mark(1, kMarkTypeEnd, "End", n)};
}

struct Seed {
    const char *name;
    BoxImageParams params;
    std::vector<uint8_t> bootArea = {};  // the fuzz target's choices (lengths, seeks), at byte 0
};

// Clusters of six sectors (as small as four entries' directory and guide
// sectors allow): a block spans 49 clusters.
Seed TinyClusters()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 6;
    p.RootEntrys = 4;
    p.clusters = 400;
    BoxRecording a = Zeros("Kurz", 1);
    a.marks = StartEnd(1);
    p.recordings = {a, Zeros("Leer", 0)};
    return {"tiny-clusters", p};
}

// 42 sectors: every block ends exactly at the end of a cluster.
Seed BlockEndClusters()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 42;
    p.RootEntrys = 16;
    p.clusters = 40;
    BoxRecording a = Zeros("Nachrichten", 2);
    a.dirIndex = 0;
    a.marks = StartEnd(2);
    a.guide = "Nachrichten\n20:00";
    BoxRecording b = Zeros("Wetter", 1);
    b.dirIndex = 2;  // a free entry before it
    p.recordings = {a, b};
    return {"block-end-clusters", p};
}

// 256 KiB clusters: blocks lie within one cluster. The free bitmap, the mark
// lists and the recording's cluster bitmap lie in cluster 0 behind the guide
// sectors, so that the seed stays small.
Seed BigClusters()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 512;
    p.RootEntrys = 16;
    p.clusters = 12;
    const uint32_t root = p.partitionStartLba + 1;
    p.markLba = root + 64;  // 16 lists of 2 sectors
    p.FreeBitmapLba = root + 96;
    BoxRecording a = Zeros("Spielfilm", 2);
    a.tailBytes = 4096;
    a.bmapLba = root + 100;
    a.marks = StartEnd(2);
    p.recordings = {a};
    return {"big-clusters", p};
}

// Two recordings whose clusters interleave, and free clusters scattered
// between used ones.
Seed Fragmented()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 8;
    p.RootEntrys = 4;
    p.clusters = 300;
    BoxRecording a = Zeros("Teil eins", 1);
    BoxRecording b = Zeros("Teil zwei", 1);
    for (uint32_t i = 0; i < 37; ++i) {
        a.clusters.push_back(20 + 3 * i);
        b.clusters.push_back(21 + 3 * i);
    }
    a.marks = StartEnd(1);
    p.recordings = {a, b};
    for (uint32_t c = 140; c < 300; c += 2)
        p.forceUsed.push_back(c);
    return {"fragmented", p};
}

// Every directory entry used.
Seed FullDirectory()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 16;
    p.RootEntrys = 8;
    p.clusters = 120;
    for (uint32_t i = 0; i < p.RootEntrys; ++i)
        p.recordings.push_back(Zeros("Folge " + std::to_string(i), i % 5 == 0 ? 1 : 0));
    return {"full-directory", p};
}

// No free cluster left.
Seed FullDisk()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 32;
    p.RootEntrys = 16;
    p.clusters = 64;
    BoxImageLayout layout;
    p.recordings = {Zeros("Voll", 1)};
    BuildBoxImage(p, &layout);
    for (uint32_t c = layout.firstDataCluster; c < p.clusters; ++c)
        p.forceUsed.push_back(c);
    p.recordings[0].marks = StartEnd(1);
    return {"full-disk", p};
}

// A longer mark list: Start, ordinary marks, End.
Seed Marks()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 32;
    p.RootEntrys = 16;
    p.clusters = 120;
    p.MarksPerFile = 32;
    BoxRecording a = Zeros("Mit Marken", 3);
    a.marks.push_back(Mark(0, kMarkTypeStart, "Start", 0));
    for (uint32_t m = 1; m <= 8; ++m)
        a.marks.push_back(Mark(m, kMarkTypeOrdinary, "", m < 3 ? m : m + 10));
    a.marks.push_back(Mark(9, kMarkTypeEnd, "End", 40));
    p.recordings = {a};
    return {"marks", p};
}

// No mark lists, two bitmap sectors, an end entry after three entries and a
// corrupt state behind it.
Seed NoMarksEndEntry()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 12;
    p.RootEntrys = 8;
    p.clusters = 260;
    p.BitmapSectors = 2;
    p.withMarks = false;
    p.recordings = {Zeros("Eins", 1), Zeros("Zwei", 0)};
    p.rawStates[3] = kDirStateEnd;
    p.rawStates[5] = 0x07;
    return {"no-marks-end-entry", p};
}

// The box partition in the third entry, behind two others.
Seed ThirdPartition()
{
    BoxImageParams p;
    p.boxPartitionIndex = 2;
    p.otherPartitionTypes[0] = 0x83;
    p.otherPartitionStart[0] = 2048;
    p.otherPartitionTypes[1] = 0x07;
    p.otherPartitionStart[1] = 4096;
    p.partitionStartLba = 8;
    p.SectorsPerCluster = 16;
    p.RootEntrys = 8;
    p.clusters = 80;
    BoxRecording a = Zeros("Dritte", 1);
    a.extraClusters = 1;  // a spare cluster: ls 0
    p.recordings = {a};
    p.guides[5] = "guide text of a free index";
    return {"third-partition", p};
}

// The tiny clusters again, read in pieces of 1,000 bytes, appended in pieces
// of 333, seeking back 70,000 bytes and on 1,234, with three blocks uploaded
// (the fuzz target's choices in the boot code area).
Seed OddLengths()
{
    Seed s = TinyClusters();
    s.name = "odd-lengths";
    s.bootArea = {0xE8, 0x03, 0x4D, 0x01, 0x90, 0xEE, 0xFE, 0xFF, 0xD2, 0x04, 0x00, 0x00, 0x02};
    return s;
}

// A recording whose clusters the free bitmap shows free: a store must not
// take them all the same.
Seed RecordingShownFree()
{
    BoxImageParams p;
    p.partitionStartLba = 1;
    p.SectorsPerCluster = 16;
    p.RootEntrys = 8;
    p.clusters = 100;
    BoxRecording a = Zeros("Frei gezeigt", 1);
    a.marks = StartEnd(1);
    p.recordings = {a};
    BoxImageLayout layout;
    BuildBoxImage(p, &layout);
    p.forceFree = layout.fileClusters.at(0);
    return {"recording-shown-free", p};
}

std::vector<uint8_t> Trimmed(std::vector<uint8_t> image)
{
    size_t end = image.size();
    while (end > 0 && image[end - 1] == 0)
        --end;
    image.resize((end + kSectorSize - 1) / kSectorSize * kSectorSize);
    return image;
}

bool WriteSeeds(const std::vector<Seed> &seeds, const std::string &dir)
{
    for (const Seed &s : seeds) {
        std::vector<uint8_t> image = BuildBoxImage(s.params);
        std::copy(s.bootArea.begin(), s.bootArea.end(), image.begin());
        image = Trimmed(std::move(image));
        const std::string path = dir + "/" + s.name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
        std::printf("%s: %zu bytes\n", s.name, image.size());
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s DIRECTORY [REGRESSION_DIRECTORY]\n", argv[0]);
        return 2;
    }
    const std::vector<Seed> seeds = {TinyClusters(),   BlockEndClusters(), BigClusters(), Fragmented(),
                                     FullDirectory(),  FullDisk(),         Marks(),       NoMarksEndEntry(),
                                     ThirdPartition(), OddLengths()};
    if (!WriteSeeds(seeds, argv[1]))
        return 1;
    if (argc == 3 && !WriteSeeds({RecordingShownFree()}, argv[2]))
        return 1;
    return 0;
}
