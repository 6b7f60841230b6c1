// Makes a box disk image for trying the program out: programme names, guide
// texts, Start and End marks as a box would store them.
//
//   make_demo_image OUT.img STREAM.ts...         one recording per transport
//                                                stream (at most five), its
//                                                packets cut into record blocks
//   make_demo_image OUT.img --recording-mb N [--free-mb M]
//                                                one recording of about N MB of
//                                                generated packets and M MB free
//                                                (default N + 64)
//
// tools/make-demo-image.sh makes the streams and calls this. The image is a
// sparse file. Point the program at it with MORVIKUI_HARDDISKS=OUT.img.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "box_image/box_image.h"

namespace {

// Clusters are set to this many sectors; BaseParams passes it to the image builder, and
// kClusterBytes below derives the byte size from it.
constexpr uint32_t kSectorsPerCluster = 2048;  // 1 MiB clusters
// Widened to 64 bits before the multiply, so that the byte and cluster counts BuildImage derives
// from it stay in 64-bit arithmetic.
constexpr uint64_t kClusterBytes = uint64_t{kSectorsPerCluster} * kSectorSize;
constexpr uint32_t kRootEntries = 1000;
// Integer division rounds down, so BaseParams refuses any volume whose free-cluster bitmap would
// need a sector that kMaxBitmapBytes does not fully cover.
constexpr uint32_t kMaxBitmapSectors = kMaxBitmapBytes / kSectorSize;
constexpr uint64_t kMiB = 1024 * 1024;
// Whole transport packets per record block. StreamBlockSeconds emits one time per this many
// packets, and CopyStreamPackets and GeneratePackets fill a block packet by packet.
constexpr uint32_t kPacketsPerBlock = kStreamBytesPerBlock / kTsPacketSize;

// Transport-stream packets.
constexpr uint8_t kTsSync = 0x47;
// The PID that WriteNullPacket puts on the padding packets after a stream's end.
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint8_t kPayloadOnly = 0x10;  // adaptation_field_control 01
// Bits of header byte 3 and of the adaptation flags byte (byte 5) that PacketPcr tests.
constexpr uint8_t kAdaptationPresent = 0x20;
constexpr uint8_t kPcrFlag = 0x10;
// PacketPcr requires the adaptation field length byte to be at least this, so that the flags byte
// and all six PCR bytes lie inside the field.
constexpr uint32_t kPcrFieldBytes = 7;  // adaptation flags and the 6-byte PCR
constexpr uint64_t kPcrHz = 27000000;   // PCR ticks per second
// The PCR wraps after 2^33 base ticks of 300 extension ticks each. Example: previous = modulus -
// 100 and next = 50 give (50 + modulus - previous) % modulus = 150 ticks forward.
constexpr uint64_t kPcrModulus = (uint64_t{1} << 33) * 300;

// Generated packets of the benchmark recording.
constexpr uint16_t kVideoPid = 0x0100;
constexpr uint16_t kAudioPid = 0x0101;
// Packet serials divisible by twelve (0, 12, 24, ...) go on the audio PID, all others on the video
// PID.
constexpr uint32_t kAudioEvery = 12;  // one audio packet in twelve
constexpr uint32_t kGeneratedSeed = 7;

// main gives the i-th stream on the command line the name and guide of kDemoSet[i].
struct DemoRecording {
    const char *name;  // at most 31 characters
    const char *guide;
};

const DemoRecording kDemoSet[] = {
    {"Nachrichten", "Nachrichten\n20:00 - 20:15\n\nDie wichtigsten Meldungen des Tages, Wetter und Sport."},
    {"Der stille Hafen",
     "Der stille Hafen\nSpielfilm, D 2019, 88 Min.\n\nEin Fischer an der Nordsee findet ein Boot ohne "
     "Besatzung. Die Suche nach den Eigentuemern fuehrt ihn zurueck in die eigene Vergangenheit."},
    {"Alpen - Leben am Gletscher",
     "Alpen - Leben am Gletscher\nDokumentation, 45 Min.\n\nEin Jahr mit den Tieren und Menschen "
     "am Rand des schmelzenden Eises."},
    {"Kochen mit Lisa", ""},
    {"Fussball: Pokal Halbfinale",
     "Fussball: Pokal Halbfinale\nLive-Uebertragung mit Vor- und Nachberichten.\n\n"
     "Anstoss 20:45, Kommentar: M. Berger."},
};
// Also the largest number of streams main accepts.
constexpr size_t kDemoSetSize = sizeof kDemoSet / sizeof kDemoSet[0];

const char kBenchName[] = "Spielfilm: Der lange Weg";
const char kBenchGuide[] = "Der lange Weg\nSpielfilm, 2 Std.\n\nEin Roadmovie quer durch Europa.";

using Bytes = std::vector<uint8_t>;

// What goes into one recording: its blocks' programme times (RecHdTime,
// seconds) and the stream packets they carry; no stream = generated packets.
struct Plan {
    // The block count is blockSeconds.size(); BuildImage derives the recording's clusters and
    // marks from it.
    std::string name;
    std::string guide;
    std::vector<uint32_t> blockSeconds;
    // Shared, so the fill lambda in BuildImage can hold the packets without copying the bytes.
    std::shared_ptr<const Bytes> stream;
};

// Throws std::runtime_error when the file cannot be opened or the read goes bad. An empty file
// comes back as an empty vector, which StreamPlan rejects.
Bytes ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

// The 13-bit PID: the low five bits of byte 1, then byte 2. Bytes 0x41, 0x00 give 0x0100.
uint16_t PacketPid(const uint8_t *packet) { return static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]); }

// The packet's PCR in 27 MHz ticks, when its adaptation field carries one.
std::optional<uint64_t> PacketPcr(const uint8_t *packet)
{
    // Needs an adaptation field, a field length covering the flags byte and the six PCR bytes, and
    // the PCR flag.
    if ((packet[3] & kAdaptationPresent) == 0 || packet[4] < kPcrFieldBytes || (packet[5] & kPcrFlag) == 0) {
        return std::nullopt;
    }
    const uint8_t *pcr = packet + 6;
    // The 33-bit base: bytes 6 to 9, then the top bit of byte 10.
    const uint64_t base = (uint64_t{pcr[0]} << 25) | (uint64_t{pcr[1]} << 17) | (uint64_t{pcr[2]} << 9) |
        (uint64_t{pcr[3]} << 1) | (pcr[4] >> 7);
    // The 9-bit extension: the low bit of byte 10, then byte 11.
    const uint64_t extension = (static_cast<uint64_t>(pcr[4] & 0x01) << 8) | pcr[5];
    return base * 300 + extension;
}

// Programme time at the end of each record block of the stream: the time
// since the first PCR of the PCR-carrying PID, in whole seconds (rounded).
std::vector<uint32_t> StreamBlockSeconds(const Bytes &stream, const std::string &path)
{
    const size_t packets = stream.size() / kTsPacketSize;
    std::vector<uint32_t> seconds;
    std::optional<uint16_t> pcrPid;
    uint64_t previous = 0;
    uint64_t elapsed = 0;
    for (size_t k = 0; k < packets; ++k) {
        const uint8_t *packet = stream.data() + k * kTsPacketSize;
        const std::optional<uint64_t> pcr = PacketPcr(packet);
        // The first PCR seen picks the PID whose clock is followed. Later PCRs on other PIDs are
        // ignored, and packets before that first PCR count as time 0.
        if (pcr && !pcrPid) {
            pcrPid = PacketPid(packet);
            previous = *pcr;
        } else if (pcr && PacketPid(packet) == *pcrPid) {
            elapsed += (*pcr + kPcrModulus - previous) % kPcrModulus;
            previous = *pcr;
        }
        // One time per full block and one for a trailing partial block. 2.5 blocks' worth of
        // packets therefore give three entries.
        if ((k + 1) % kPacketsPerBlock == 0 || k + 1 == packets) {
            // Rounded to the nearest second: 40,500,000 ticks give (40,500,000 + 13,500,000) /
            // 27,000,000 = 2.
            seconds.push_back(static_cast<uint32_t>((elapsed + kPcrHz / 2) / kPcrHz));
        }
    }
    // Checked only after the scan, so a stream with no PCR at all is refused, not given all-zero
    // times.
    if (!pcrPid) {
        throw std::runtime_error(path + ": no PCR in the stream");
    }
    return seconds;
}

Plan StreamPlan(const DemoRecording &recording, const std::string &path)
{
    Bytes stream = ReadWholeFile(path);
    // The stream must be non-empty and a whole number of packets, so every packet offset below
    // lies inside it.
    if (stream.empty() || stream.size() % kTsPacketSize != 0) {
        throw std::runtime_error(path + ": not a transport stream of 188-byte packets");
    }
    for (size_t at = 0; at < stream.size(); at += kTsPacketSize) {
        if (stream[at] != kTsSync) {
            throw std::runtime_error(path + ": no sync byte at byte " + std::to_string(at));
        }
    }
    // The block times are computed here, before the next line moves the bytes into the shared
    // pointer.
    Plan plan{recording.name, recording.guide, StreamBlockSeconds(stream, path), nullptr};
    plan.stream = std::make_shared<const Bytes>(std::move(stream));
    return plan;
}

// Programme times spread evenly over the blocks.
Plan GeneratedPlan(const char *name, const char *guide, uint32_t blocks, uint32_t seconds)
{
    Plan plan{name, guide, {}, nullptr};
    for (uint32_t n = 1; n <= blocks; ++n) {
        // The 64-bit product keeps n * seconds from overflowing. Example: blocks 3, seconds 10
        // give 3, 6, 10; the last block always gets exactly seconds.
        plan.blockSeconds.push_back(static_cast<uint32_t>(uint64_t{n} * seconds / blocks));
    }
    return plan;
}

void WriteNullPacket(uint8_t *packet)
{
    // The whole packet becomes 0xFF padding, then the four header bytes are set over it.
    std::memset(packet, 0xFF, kTsPacketSize);
    packet[0] = kTsSync;
    packet[1] = static_cast<uint8_t>(kNullPid >> 8);
    packet[2] = static_cast<uint8_t>(kNullPid & 0xFF);
    packet[3] = kPayloadOnly;
}

// The stream's packets of block blockNo; past the stream's end, null packets.
void CopyStreamPackets(const Bytes &stream, uint32_t blockNo, uint8_t *block)
{
    // blockNo counts from 1.
    const uint64_t begin = uint64_t{blockNo - 1} * kStreamBytesPerBlock;
    // The stream bytes left for this block; 0 once the block begins at or past the stream's end.
    const uint64_t have = begin < stream.size() ? std::min<uint64_t>(kStreamBytesPerBlock, stream.size() - begin) : 0;
    std::memcpy(block, stream.data() + begin, have);
    for (uint64_t at = have; at < kStreamBytesPerBlock; at += kTsPacketSize) {
        WriteNullPacket(block + at);
    }
}

// Packets on two PIDs (sync byte, PID, continuity counter) with a
// pseudo-random payload.
void GeneratePackets(uint32_t blockNo, uint32_t seed, uint8_t *block)
{
    for (uint32_t k = 0; k < kPacketsPerBlock; ++k) {
        uint8_t *packet = block + k * kTsPacketSize;
        // Counts packets across the whole recording, so the PID choice and continuity counter
        // carry on from one block into the next.
        const uint32_t serial = (blockNo - 1) * kPacketsPerBlock + k;
        const uint16_t pid = (serial % kAudioEvery == 0) ? kAudioPid : kVideoPid;
        packet[0] = kTsSync;
        // payload_unit_start_indicator is set on the first packet of each block.
        packet[1] = static_cast<uint8_t>(((k == 0) ? 0x40 : 0x00) | (pid >> 8));
        packet[2] = static_cast<uint8_t>(pid & 0xFF);
        // The low four bits of the serial serve as the continuity counter, wrapping after 15.
        packet[3] = static_cast<uint8_t>(kPayloadOnly | (serial & 0x0F));
        // Seeded from the serial and seed alone, so any block can be generated on its own. The
        // same block number and seed always give the same bytes.
        uint32_t x = serial * 2654435761u ^ seed;
        for (uint32_t i = 4; i < kTsPacketSize; i += 4) {
            x = x * 1664525u + 1013904223u;
            StoreLe32(packet + i, x);
        }
    }
}

// The trailer: RecNbr, RecHdTime, and the mark fields of the blocks that the
// Start and End marks point at.
void WriteTrailer(uint32_t blockNo, uint32_t blocks, uint32_t seconds, uint8_t *block)
{
    uint8_t *trailer = block + kTrailerOffset;
    // Zeroed first, so every trailer field not set here reads 0.
    std::memset(trailer, 0, kBlockTrailerSize);
    StoreLe32(trailer + TRAILER_RecNbr, blockNo);
    StoreLe32(trailer + TRAILER_RecHdTime, seconds);
    // Flags the first and last blocks, the blocks that the Start and End marks point at.
    SetBlockMarkFlag(block, blockNo == 1 || blockNo == blocks ? 1 : 0);
    // Index 1 only on the last block of a recording of two or more blocks. A one-block recording
    // keeps index 0 on its only block.
    SetBlockMarkIndex(block, blockNo == blocks && blocks > 1 ? 1 : 0);
}

MarkEntry MakeMark(uint32_t slot, uint32_t type, const char *name)
{
    // Zero-initialised, and strncpy copies at most size - 1 bytes, so the name stays
    // NUL-terminated.
    MarkEntry m{};
    m.index = slot;
    m.type = type;
    std::strncpy(m.name, name, sizeof m.name - 1);
    return m;
}

BoxImageParams BaseParams(uint32_t clusters)
{
    BoxImageParams p;
    p.SectorsPerCluster = kSectorsPerCluster;
    p.RootEntrys = kRootEntries;
    // Rounded up to a multiple of 8 so the bitmap is whole bytes: 1001 clusters become 1008.
    p.clusters = (clusters + 7) / 8 * 8;
    // Bitmap bytes (clusters / 8) rounded up to whole sectors: 1008 clusters give 126 bytes, so 1
    // sector.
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
        // Each recording takes its bytes rounded up to whole clusters, and no two recordings share
        // a cluster.
        dataClusters += (plan.blockSeconds.size() * uint64_t{kRecordBlockSize} + kClusterBytes - 1) / kClusterBytes;
    }
    dataClusters += (freeBytes + kClusterBytes - 1) / kClusterBytes;

    // A volume without recordings tells where the data clusters begin.
    BoxImageLayout empty;
    // This empty volume, 64 clusters larger than the data, is written only to learn
    // firstDataCluster. The second BuildBoxImageFile call writes the image again at the same path.
    BuildBoxImageFile(BaseParams(static_cast<uint32_t>(dataClusters) + 64), path, &empty);
    // Sized to the clusters before the data plus the data clusters, then rounded to a multiple of
    // 8 by BaseParams.
    BoxImageParams params = BaseParams(empty.firstDataCluster + static_cast<uint32_t>(dataClusters));

    // Recordings are laid out contiguously, each one starting where the previous one ended.
    uint32_t next = empty.firstDataCluster;
    for (const Plan &plan : plans) {
        const uint32_t blocks = static_cast<uint32_t>(plan.blockSeconds.size());
        BoxRecording desc;
        desc.name = plan.name;
        desc.blocks = blocks;
        desc.guide = plan.guide;
        const uint64_t bytes = uint64_t{blocks} * kRecordBlockSize;
        const uint32_t count = static_cast<uint32_t>((bytes + kClusterBytes - 1) / kClusterBytes);
        for (uint32_t i = 0; i < count; ++i) {
            desc.clusters.push_back(next + i);
        }
        desc.marks.push_back(MakeMark(0, kMarkTypeStart, "Start"));
        if (blocks > 0) {
            MarkEntry end = MakeMark(1, kMarkTypeEnd, "End");
            end.InfoNbr = blocks;
            end.time = plan.blockSeconds.back();
            // The cluster that holds the last byte. A recording of exactly three clusters gives
            // (3C - 1) / C = 2, so next + 2.
            end.endCluster = next + static_cast<uint32_t>((bytes - 1) / kClusterBytes);
            // 0 when the recording ends exactly on a cluster boundary.
            end.endOffset = static_cast<uint32_t>(bytes % kClusterBytes);
            desc.marks.push_back(end);
        }
        // Captures the block times by value and shares the stream, so the lambda does not refer
        // back to the plan.
        desc.fill = [blocks, seconds = plan.blockSeconds, stream = plan.stream](uint32_t blockNo, uint8_t *block) {
            if (stream) {
                CopyStreamPackets(*stream, blockNo, block);
            } else {
                GeneratePackets(blockNo, kGeneratedSeed, block);
            }
            // at() throws for a block number outside 1..blocks.
            WriteTrailer(blockNo, blocks, seconds.at(blockNo - 1), block);
        };
        params.recordings.push_back(desc);
        next += count;
    }

    BoxImageLayout layout;
    BuildBoxImageFile(params, path, &layout);

    const uint32_t rootEntSect = layout.info.RootEntSect;
    for (size_t i = 0; i < plans.size(); ++i) {
        const std::vector<uint32_t> &clusters = layout.fileClusters[static_cast<uint32_t>(i)];
        // fileClusters is looked up with the plan's position i as the key. A recording without
        // clusters prints offset 0.
        const uint64_t offset = clusters.empty() ? 0 : LbaToOffset(rootEntSect + clusters.front() * kSectorsPerCluster);
        const uint32_t seconds = plans[i].blockSeconds.empty() ? 0 : plans[i].blockSeconds.back();
        std::printf("index %zu: \"%s\" %u:%02u, %zu blocks, data at byte %llu\n", i, plans[i].name.c_str(),
                    seconds / 60, seconds % 60, plans[i].blockSeconds.size(), static_cast<unsigned long long>(offset));
    }
    std::printf("image %s: %llu bytes, %u clusters of %llu bytes\n", path.c_str(),
                static_cast<unsigned long long>(layout.diskBytes), params.clusters,
                static_cast<unsigned long long>(kClusterBytes));
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: make_demo_image OUT.img STREAM.ts... [--free-mb M]   (one to %zu streams)\n"
                 "       make_demo_image OUT.img --recording-mb N [--free-mb M]\n",
                 kDemoSetSize);
    // Usage errors exit with 2; failures while building exit with 1.
    return 2;
}

bool ParseMb(const char *text, uint64_t *mb)
{
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // Rejects an empty value, trailing characters, 0 and anything above 65,536 MB.
    if (end == text || *end != '\0' || v == 0 || v > 64 * 1024) {
        return false;
    }
    *mb = v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    // The output path must come first and must not look like an option.
    if (argc < 2 || argv[1][0] == '-') {
        return Usage();
    }
    const std::string path = argv[1];
    std::vector<std::string> streams;
    uint64_t recordingMb = 0;
    uint64_t freeMb = 0;
    bool freeGiven = false;
    for (int i = 2; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        // A known option with a missing or unparsable value falls through to the last branch and
        // ends in Usage, since it starts with '-'.
        if (std::strcmp(argv[i], "--recording-mb") == 0 && hasValue && ParseMb(argv[i + 1], &recordingMb)) {
            ++i;
        } else if (std::strcmp(argv[i], "--free-mb") == 0 && hasValue && ParseMb(argv[i + 1], &freeMb)) {
            freeGiven = true;
            ++i;
        } else if (argv[i][0] != '-') {
            streams.push_back(argv[i]);
        } else {
            return Usage();
        }
    }
    // Exactly one source is allowed: stream files or --recording-mb, never both and never neither.
    if ((recordingMb == 0) == streams.empty() || streams.size() > kDemoSetSize) {
        return Usage();
    }

    uint64_t freeBytes = 64 * kMiB;
    try {
        std::vector<Plan> plans;
        for (size_t i = 0; i < streams.size(); ++i) {
            plans.push_back(StreamPlan(kDemoSet[i], streams[i]));
        }
        if (recordingMb != 0) {
            // Whole record blocks in recordingMb MiB, rounded down.
            const uint32_t blocks = static_cast<uint32_t>(recordingMb * kMiB / kRecordBlockSize);
            // About 4 Mbit/s: 0.3 s of programme per block.
            plans.push_back(GeneratedPlan(kBenchName, kBenchGuide, blocks, blocks * 3 / 10));
            // With a generated recording, the free space defaults to the recording's size plus 64
            // MiB.
            freeBytes = (recordingMb + 64) * kMiB;
        }
        if (freeGiven) {
            // --free-mb overrides either default.
            freeBytes = freeMb * kMiB;
        }
        BuildImage(plans, freeBytes, path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_demo_image: %s\n", e.what());
        return 1;
    }
    return 0;
}
