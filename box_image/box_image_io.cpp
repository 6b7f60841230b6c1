// Image access (memory, file) and the readers that tests assert with.
#include "box_image/box_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// Largest bitmap or mark list the readers load; beyond it the volume is far
// outside the data model and the reader gives nothing.
constexpr uint64_t kMaxReadBytes = 4u << 20;

// Comparing length against size - offset after checking offset <= size cannot wrap. Example: size
// 1000, offset 990, length 20 fails because 20 > 10.
bool Inside(size_t size, uint64_t offset, uint32_t length) { return offset <= size && length <= size - offset; }

// The descriptor is owned by one Fd, shared through a shared_ptr by both lambdas of a FileIo. It
// is closed when the last copy of those functions is destroyed.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

bool ReadAll(const ImageIo &io, uint64_t offset, std::vector<uint8_t> &buf)
{
    // The length is narrowed to 32 bits; the callers keep their buffers within kMaxReadBytes or
    // the sizes they bound.
    return io.read(offset, static_cast<uint32_t>(buf.size()), buf.data());
}

// In-model volumes only: the readers address directory and guide sectors
// with 512-byte sectors.
bool Readable(const BoxVolumeView &v) { return v.info.SectorbyteSize == kSectorSize; }

uint64_t BitmapBufferBytes(const BoxVolumeView &v) { return static_cast<uint64_t>(v.info.BitmapSectors) * kSectorSize; }

std::optional<std::vector<uint8_t>> ReadBitmapAt(const ImageIo &io, const BoxVolumeView &v, uint32_t lba)
{
    // nullopt for a zero-sized bitmap, one above kMaxReadBytes, or a failed read.
    const uint64_t bytes = BitmapBufferBytes(v);
    if (bytes == 0 || bytes > kMaxReadBytes)
        return std::nullopt;
    std::vector<uint8_t> buf(bytes);
    if (!ReadAll(io, LbaToOffset(lba), buf))
        return std::nullopt;
    return buf;
}

}  // namespace

ImageIo MemoryIo(std::vector<uint8_t> &image)
{
    // The lambdas keep only a pointer, so the vector must outlive the returned ImageIo and must
    // not be resized while it is in use.
    std::vector<uint8_t> *img = &image;
    ImageIo io;
    io.read = [img](uint64_t offset, uint32_t length, uint8_t *out) {
        if (!Inside(img->size(), offset, length))
            return false;
        // A zero-length transfer succeeds even at offset == size and skips memcpy.
        if (length)
            std::memcpy(out, img->data() + offset, length);
        return true;
    };
    io.write = [img](uint64_t offset, uint32_t length, const uint8_t *in) {
        if (!Inside(img->size(), offset, length))
            return false;
        if (length)
            std::memcpy(img->data() + offset, in, length);
        return true;
    };
    return io;
}

ImageIo FileIo(const std::string &path)
{
    // Read-write is tried first, then read-only; on a read-only image a later write fails in
    // pwrite. If neither open succeeds, an exception is thrown.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open image " + path);
    auto file = std::make_shared<Fd>(fd);
    ImageIo io;
    io.read = [file](uint64_t offset, uint32_t length, uint8_t *out) {
        uint32_t done = 0;
        while (done < length) {
            // pread and pwrite may move fewer bytes than asked, so both loops continue from done
            // until the whole length has moved.
            const ssize_t n = pread(file->fd, out + done, length - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return false;  // error or end of file: a short read is a failure
            done += static_cast<uint32_t>(n);
        }
        return true;
    };
    io.write = [file](uint64_t offset, uint32_t length, const uint8_t *in) {
        uint32_t done = 0;
        while (done < length) {
            const ssize_t n = pwrite(file->fd, in + done, length - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return false;
            done += static_cast<uint32_t>(n);
        }
        return true;
    };
    return io;
}

// This is the same partition lookup as the checker's, but it reports nothing: every failure is
// nullopt.
std::optional<BoxVolumeView> ReadBoxVolume(const ImageIo &io)
{
    uint8_t sector[kSectorSize];
    if (!io.read(0, kSectorSize, sector))
        return std::nullopt;
    if (LoadLe16(sector + kPartSignatureOffset) != kPartSignature)
        return std::nullopt;
    for (uint32_t i = 0; i < kPartEntryCount; ++i) {
        const uint8_t *entry = sector + kPartTableOffset + i * kPartEntrySize;
        if (entry[kPartTypeOffset] != kBoxPartitionType)
            continue;
        BoxVolumeView v;
        v.infoLba = LoadLe32(entry + kPartStartLbaOffset);
        uint8_t info[kSectorSize];
        if (!io.read(LbaToOffset(v.infoLba), kSectorSize, info))
            return std::nullopt;
        v.info = DecodeInfoSector(info);
        return v;
    }
    return std::nullopt;
}

std::optional<VfsDirEntry> ReadDirEntry(const ImageIo &io, const BoxVolumeView &v, uint32_t dirIndex)
{
    // The bound is RootEntrys itself, not how many entries fit in cluster 0.
    if (!Readable(v) || dirIndex >= v.info.RootEntrys)
        return std::nullopt;
    uint8_t raw[kDirEntrySize];
    const uint64_t offset = LbaToOffset(v.info.RootEntSect) + static_cast<uint64_t>(dirIndex) * kDirEntrySize;
    if (!io.read(offset, kDirEntrySize, raw))
        return std::nullopt;
    return DecodeDirEntry(raw);
}

std::optional<uint32_t> FindDirIndex(const ImageIo &io, const BoxVolumeView &v, const std::string &name)
{
    if (name.size() > kDirNameSize)
        return std::nullopt;
    // The scan stops at the first End entry or unreadable entry, so a name stored after an End
    // entry is not found. A match needs the same length and bytes.
    for (uint32_t n = 0; n < v.info.RootEntrys; ++n) {
        const auto e = ReadDirEntry(io, v, n);
        if (!e || e->state == kDirStateEnd)
            return std::nullopt;
        if (e->state != kDirStateUsed)
            continue;
        if (DirNameLength(*e) == name.size() && std::memcmp(e->name, name.data(), name.size()) == 0)
            return n;
    }
    return std::nullopt;
}

std::vector<uint32_t> ReadFileClusters(const ImageIo &io, const BoxVolumeView &v, const VfsDirEntry &e)
{
    std::vector<uint32_t> clusters;
    const auto map = ReadBitmapAt(io, v, e.bmapLba);
    if (!map)
        return clusters;
    // Only significant bits count, clamped to the buffer. Clusters come out in ascending order,
    // which VisitFileContent takes as file order.
    const uint64_t significant = std::min<uint64_t>(v.info.BitmapbyteSize, map->size());
    for (uint64_t c = 1; c < significant * 8; ++c)
        if (BitmapTest(map->data(), static_cast<uint32_t>(c)))
            clusters.push_back(static_cast<uint32_t>(c));
    return clusters;
}

bool VisitFileContent(const ImageIo &io, const BoxVolumeView &v, const VfsDirEntry &e,
                      const std::function<bool(uint64_t fileOffset, const uint8_t *data, uint32_t length)> &visit)
{
    const uint64_t clusterBytes = static_cast<uint64_t>(v.info.SectorsPerCluster) * kSectorSize;
    // An empty file succeeds without calling visit; a cluster size outside the data model fails.
    if (e.cs == 0 || clusterBytes == 0 || clusterBytes > UINT32_MAX)
        return e.cs == 0;
    // An ls of 0, or one not below the cluster size, means a full last cluster. Example: cs 3,
    // 4096-byte clusters and ls 100 give 2*4096 + 100 = 8292 bytes.
    const uint64_t lastBytes = (e.ls != 0 && e.ls < clusterBytes) ? e.ls : clusterBytes;
    uint64_t remaining = (static_cast<uint64_t>(e.cs) - 1) * clusterBytes + lastBytes;
    const std::vector<uint32_t> clusters = ReadFileClusters(io, v, e);
    // Each cluster is passed to visit in pieces of at most 1 MiB.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(clusterBytes, 1u << 20)));
    uint64_t fileOffset = 0;
    for (uint32_t c : clusters) {
        if (remaining == 0)
            break;
        uint64_t inCluster = std::min(remaining, clusterBytes);
        uint64_t at = ClusterLba(v.info, c) * kSectorSize;  // clusterBytes < 2^32 keeps this in 64 bits
        while (inCluster > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(inCluster, buf.size()));
            if (!io.read(at, n, buf.data()))
                return false;
            // A visit that returns false ends the walk early, and the walk still counts as a
            // success.
            if (!visit(fileOffset, buf.data(), n))
                return true;
            at += n;
            fileOffset += n;
            inCluster -= n;
            remaining -= n;
        }
    }
    // The result is false when the bitmap held too few clusters for cs and ls.
    return remaining == 0;
}

std::vector<uint8_t> ReadFileContent(const ImageIo &io, const BoxVolumeView &v, const VfsDirEntry &e)
{
    std::vector<uint8_t> content;
    // The result of the visit is not used, so a read that fails part way leaves the bytes gathered
    // before it.
    VisitFileContent(io, v, e, [&content](uint64_t, const uint8_t *data, uint32_t length) {
        content.insert(content.end(), data, data + length);
        return true;
    });
    return content;
}

std::vector<MarkEntry> ReadMarkList(const ImageIo &io, const BoxVolumeView &v, uint32_t dirIndex)
{
    std::vector<MarkEntry> marks;
    const uint64_t listSectors = MarkListReach(v.info);
    // The same conditions as the checker's CheckMarkList decide whether a list exists; without one
    // the result is empty.
    if (v.info.LBA == 0 || dirIndex > v.info.MarkFiles || listSectors == 0)
        return marks;
    std::vector<uint8_t> list(static_cast<size_t>(listSectors) * kSectorSize);
    if (!ReadAll(io, MarkListFirstLba(v.info, dirIndex) * kSectorSize, list))
        return marks;
    for (uint32_t m = 0; m < v.info.MarksPerFile; ++m)
        marks.push_back(DecodeMarkEntry(list.data() + static_cast<size_t>(m / kMarksPerSector) * kSectorSize +
                                        (m % kMarksPerSector) * kMarkEntrySize));
    return marks;
}

std::vector<uint8_t> ReadGuideSector(const ImageIo &io, const BoxVolumeView &v, uint32_t dirIndex)
{
    if (!Readable(v))
        return {};
    const uint64_t dirBytes = static_cast<uint64_t>(v.info.RootEntrys) * kDirEntrySize;
    const uint64_t dirSectors = (dirBytes + kSectorSize - 1) / kSectorSize;
    // The guide sectors follow the directory's rounded-up sectors, one per directory index.
    const uint64_t lba = static_cast<uint64_t>(v.info.RootEntSect) + dirSectors + dirIndex;
    std::vector<uint8_t> sector(kGuideSectorSize);
    if (!ReadAll(io, lba * kSectorSize, sector))
        return {};
    return sector;
}

std::vector<uint8_t> ReadFreeBitmap(const ImageIo &io, const BoxVolumeView &v)
{
    auto map = ReadBitmapAt(io, v, v.info.FreeBitmapLba);
    // An unreadable or out-of-range free map gives an empty vector.
    return map ? std::move(*map) : std::vector<uint8_t>{};
}
