// Makes a box disk image with a few recordings for trying the program out:
// programme names, durations and guide texts as a box would store them, with
// generated transport-stream packets as the stream bytes.
//
//   make_demo_image OUT.img                      a few short recordings
//   make_demo_image OUT.img --recording-mb N [--free-mb M]
//                                                one recording of about N MB
//                                                and M MB free (default N + 64)
//
// The image is a sparse file. Point the program at it with
// MORVIKUI_HARDDISKS=OUT.img.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/box_image.h"

namespace {

constexpr uint32_t kSectorsPerCluster = 2048;          // 1 MiB clusters
constexpr uint64_t kClusterBytes = uint64_t{kSectorsPerCluster} * kSectorSize;
constexpr uint32_t kRootEntries = 1000;
constexpr uint32_t kMaxBitmapSectors = kMaxBitmapBytes / kSectorSize;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint16_t kVideoPid = 0x0100;
constexpr uint16_t kAudioPid = 0x0101;
constexpr uint32_t kAudioEvery = 12;                    // one audio packet in twelve

struct DemoRecording {
    const char *name;          // at most 31 characters
    uint32_t seconds;          // duration
    uint32_t blocks;           // record blocks of stream
    const char *guide;
};

const DemoRecording kDemoSet[] = {
    {"Nachrichten", 15 * 60, 40,
     "Nachrichten\n20:00 - 20:15\n\nDie wichtigsten Meldungen des Tages, Wetter und Sport."},
    {"Der stille Hafen", 88 * 60 + 40, 120,
     "Der stille Hafen\nSpielfilm, D 2019, 88 Min.\n\nEin Fischer an der Nordsee findet ein Boot ohne "
     "Besatzung. Die Suche nach den Eigentuemern fuehrt ihn zurueck in die eigene Vergangenheit."},
    {"Alpen - Leben am Gletscher", 43 * 60 + 5, 80,
     "Alpen - Leben am Gletscher\nDokumentation, 45 Min.\n\nEin Jahr mit den Tieren und Menschen "
     "am Rand des schmelzenden Eises."},
    {"Kochen mit Lisa", 29 * 60 + 30, 50, ""},
    {"Fussball: Pokal Halbfinale", 112 * 60 + 17, 160,
     "Fussball: Pokal Halbfinale\nLive-Uebertragung mit Vor- und Nachberichten.\n\n"
     "Anstoss 20:45, Kommentar: M. Berger."},
};

const char kBenchName[] = "Spielfilm: Der lange Weg";
const char kBenchGuide[] = "Der lange Weg\nSpielfilm, 2 Std.\n\nEin Roadmovie quer durch Europa.";

// 800 transport-stream packets (sync byte 0x47, PID, continuity counter,
// payload) and a trailer with RecNbr and RecHdTime.
void FillBlock(uint32_t blockNo, uint32_t blocks, uint32_t seconds, uint32_t seed, uint8_t *block)
{
    for (uint32_t k = 0; k < kStreamBytesPerBlock / kTsPacketSize; ++k) {
        uint8_t *packet = block + k * kTsPacketSize;
        const uint32_t serial = (blockNo - 1) * (kStreamBytesPerBlock / kTsPacketSize) + k;
        const uint16_t pid = (serial % kAudioEvery == 0) ? kAudioPid : kVideoPid;
        packet[0] = 0x47;
        packet[1] = static_cast<uint8_t>(((k == 0) ? 0x40 : 0x00) | (pid >> 8));
        packet[2] = static_cast<uint8_t>(pid & 0xFF);
        packet[3] = static_cast<uint8_t>(0x10 | (serial & 0x0F));
        uint32_t x = serial * 2654435761u ^ seed;
        for (uint32_t i = 4; i < kTsPacketSize; i += 4) {
            x = x * 1664525u + 1013904223u;
            StoreLe32(packet + i, x);
        }
    }
    uint8_t *trailer = block + kTrailerOffset;
    std::memset(trailer, 0, kBlockTrailerSize);
    StoreLe32(trailer + TRAILER_RecNbr, blockNo);
    StoreLe32(trailer + TRAILER_RecHdTime, static_cast<uint32_t>(uint64_t{blockNo} * seconds / blocks));
    SetBlockMarkFlag(block, blockNo == 1 || blockNo == blocks ? 1 : 0);
    SetBlockMarkIndex(block, blockNo == blocks && blocks > 1 ? 1 : 0);
}

MarkEntry MakeMark(uint32_t slot, uint32_t type, const char *name)
{
    MarkEntry m{};
    m.index = slot;
    m.type = type;
    std::strncpy(m.name, name, sizeof m.name - 1);
    return m;
}

struct Plan {
    std::string name;
    std::string guide;
    uint32_t seconds = 0;
    uint32_t blocks = 0;
};

BoxImageParams BaseParams(uint32_t clusters)
{
    BoxImageParams p;
    p.SectorsPerCluster = kSectorsPerCluster;
    p.RootEntrys = kRootEntries;
    p.clusters = (clusters + 7) / 8 * 8;
    p.BitmapSectors = (p.clusters / 8 + kSectorSize - 1) / kSectorSize;
    if (p.BitmapSectors > kMaxBitmapSectors) {
        throw std::invalid_argument("volume too large for the box format");
    }
    p.MarksPerFile = 16;
    return p;
}

// Builds the image: recordings back to back from the first data cluster,
// each with its Start and End marks; prints where each one lies.
void BuildImage(const std::vector<Plan> &plans, uint64_t freeBytes, const std::string &path)
{
    uint64_t dataClusters = 0;
    for (const Plan &plan : plans) {
        dataClusters += (uint64_t{plan.blocks} * kRecordBlockSize + kClusterBytes - 1) / kClusterBytes;
    }
    dataClusters += (freeBytes + kClusterBytes - 1) / kClusterBytes;

    // A volume without recordings tells where the data clusters begin.
    BoxImageLayout empty;
    BuildBoxImageFile(BaseParams(static_cast<uint32_t>(dataClusters) + 64), path, &empty);
    BoxImageParams params = BaseParams(empty.firstDataCluster + static_cast<uint32_t>(dataClusters));

    uint32_t next = empty.firstDataCluster;
    uint32_t seed = 7;
    for (const Plan &plan : plans) {
        BoxRecording desc;
        desc.name = plan.name;
        desc.blocks = plan.blocks;
        desc.guide = plan.guide;
        const uint64_t bytes = uint64_t{plan.blocks} * kRecordBlockSize;
        const uint32_t count = static_cast<uint32_t>((bytes + kClusterBytes - 1) / kClusterBytes);
        for (uint32_t i = 0; i < count; ++i) {
            desc.clusters.push_back(next + i);
        }
        desc.marks.push_back(MakeMark(0, kMarkTypeStart, "Start"));
        if (plan.blocks > 0) {
            MarkEntry end = MakeMark(1, kMarkTypeEnd, "End");
            end.InfoNbr = plan.blocks;
            end.time = plan.seconds;
            end.endCluster = next + static_cast<uint32_t>((bytes - 1) / kClusterBytes);
            end.endOffset = static_cast<uint32_t>(bytes % kClusterBytes);
            desc.marks.push_back(end);
        }
        const uint32_t blocks = plan.blocks;
        const uint32_t seconds = plan.seconds;
        const uint32_t recordingSeed = seed;
        desc.fill = [blocks, seconds, recordingSeed](uint32_t blockNo, uint8_t *block) {
            FillBlock(blockNo, blocks, seconds, recordingSeed, block);
        };
        params.recordings.push_back(desc);
        next += count;
        seed += 11;
    }

    BoxImageLayout layout;
    BuildBoxImageFile(params, path, &layout);

    const uint32_t rootEntSect = layout.info.RootEntSect;
    for (size_t i = 0; i < plans.size(); ++i) {
        const std::vector<uint32_t> &clusters = layout.fileClusters[static_cast<uint32_t>(i)];
        const uint64_t offset = clusters.empty()
                                    ? 0
                                    : LbaToOffset(rootEntSect + clusters.front() * kSectorsPerCluster);
        std::printf("index %zu: \"%s\" %u:%02u, %u blocks, data at byte %llu\n", i, plans[i].name.c_str(),
                    plans[i].seconds / 60, plans[i].seconds % 60, plans[i].blocks,
                    static_cast<unsigned long long>(offset));
    }
    std::printf("image %s: %llu bytes, %u clusters of %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(layout.diskBytes), params.clusters,
                static_cast<unsigned long long>(kClusterBytes));
}

int Usage()
{
    std::fprintf(stderr, "usage: make_demo_image OUT.img [--recording-mb N [--free-mb M]]\n");
    return 2;
}

bool ParseMb(const char *text, uint64_t *mb)
{
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || v == 0 || v > 64 * 1024) {
        return false;
    }
    *mb = v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1][0] == '-') {
        return Usage();
    }
    const std::string path = argv[1];
    uint64_t recordingMb = 0;
    uint64_t freeMb = 0;
    bool freeGiven = false;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return Usage();
        }
        if (std::strcmp(argv[i], "--recording-mb") == 0 && ParseMb(argv[i + 1], &recordingMb)) {
            continue;
        }
        if (std::strcmp(argv[i], "--free-mb") == 0 && ParseMb(argv[i + 1], &freeMb)) {
            freeGiven = true;
            continue;
        }
        return Usage();
    }

    std::vector<Plan> plans;
    uint64_t freeBytes = 64 * kMiB;
    if (recordingMb == 0) {
        for (const DemoRecording &d : kDemoSet) {
            plans.push_back({d.name, d.guide, d.seconds, d.blocks});
        }
    } else {
        const uint32_t blocks = static_cast<uint32_t>(recordingMb * kMiB / kRecordBlockSize);
        // About 4 Mbit/s: 0.3 s of programme per block.
        plans.push_back({kBenchName, kBenchGuide, blocks * 3 / 10, blocks});
        freeBytes = (freeGiven ? freeMb : recordingMb + 64) * kMiB;
    }
    if (freeGiven) {
        freeBytes = freeMb * kMiB;
    }

    try {
        BuildImage(plans, freeBytes, path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_demo_image: %s\n", e.what());
        return 1;
    }
    return 0;
}
