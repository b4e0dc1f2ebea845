// The extraction baseline: the same work as extracting while indexing, done with the standard
// calls and nothing else. It decompresses a .tar.zst on one thread (libzstd), hashes every byte
// of the archive and every file's content with SHA-256 (OpenSSL EVP), and writes the tree in
// archive order: each folder made, each file created exclusively, written, given its mode,
// flushed and closed before the next header is read. It knows only what the benchmark's archives
// hold (ustar headers, folders and regular files).
//
// Usage: flush_baseline ARCHIVE.tar.zst DESTINATION [fsync|fdatasync|none]
// Prints the seconds taken.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Decompressed bytes on demand.
class Inflater {
public:
    explicit Inflater(int fd) : m_fd(fd), m_stream(ZSTD_createDStream()), m_in(ZSTD_DStreamInSize()) {}
    ~Inflater() { ZSTD_freeDStream(m_stream); }

    // Fills out completely; false at the end of the stream.
    bool read(std::uint8_t* out, std::size_t size) {
        ZSTD_outBuffer output{out, size, 0};
        while (output.pos < output.size) {
            if (m_input.pos == m_input.size) {
                ssize_t n = ::read(m_fd, m_in.data(), m_in.size());
                if (n < 0)
                    die("read");
                if (n == 0)
                    return false;
                m_input = ZSTD_inBuffer{m_in.data(), static_cast<std::size_t>(n), 0};
            }
            if (ZSTD_isError(ZSTD_decompressStream(m_stream, &output, &m_input)))
                die("zstd");
        }
        return true;
    }

private:
    int m_fd;
    ZSTD_DStream* m_stream;
    std::vector<std::uint8_t> m_in;
    ZSTD_inBuffer m_input{nullptr, 0, 0};
};

std::uint64_t octal(const std::uint8_t* field, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + (field[i] - '0');
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::string flush = argc > 3 ? argv[3] : "fsync";
    auto start = std::chrono::steady_clock::now();
    int archive = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    int destination = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (archive < 0 || destination < 0)
        die("open");
    Inflater in(archive);
    EVP_MD_CTX* whole = EVP_MD_CTX_new();
    EVP_MD_CTX* file = EVP_MD_CTX_new();
    EVP_DigestInit_ex(whole, EVP_sha256(), nullptr);
    std::vector<std::uint8_t> chunk(65536);
    std::uint8_t header[512];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (;;) {
        if (!in.read(header, sizeof header))
            die("truncated");
        EVP_DigestUpdate(whole, header, sizeof header);
        bool zero = true;
        for (std::uint8_t byte : header)
            zero = zero && byte == 0;
        if (zero)
            break;
        std::string name(reinterpret_cast<const char*>(header), strnlen(reinterpret_cast<const char*>(header), 100));
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        auto mode = static_cast<mode_t>(octal(header + 100, 8) & 0777);
        std::uint64_t size = octal(header + 124, 12);
        if (header[156] == '5') {
            if (::mkdirat(destination, name.c_str(), 0777) != 0 && errno != EEXIST)
                die("mkdir");
            continue;
        }
        int fd = ::openat(destination, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            die("create");
        EVP_DigestInit_ex(file, EVP_sha256(), nullptr);
        for (std::uint64_t left = size; left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            if (!in.read(chunk.data(), n))
                die("truncated");
            EVP_DigestUpdate(whole, chunk.data(), n);
            EVP_DigestUpdate(file, chunk.data(), n);
            if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n))
                die("write");
            left -= n;
        }
        EVP_DigestFinal_ex(file, digest, &length);
        if (::fchmod(fd, mode) != 0)
            die("fchmod");
        if ((flush == "fsync" && ::fsync(fd) != 0) || (flush == "fdatasync" && ::fdatasync(fd) != 0))
            die("flush");
        std::size_t padding = (512 - size % 512) % 512;
        if (!in.read(chunk.data(), padding))
            die("truncated");
        EVP_DigestUpdate(whole, chunk.data(), padding);
        ::close(fd);
    }
    // The rest of the archive: the second zero block and the trailing zeros.
    while (in.read(chunk.data(), 512))
        EVP_DigestUpdate(whole, chunk.data(), 512);
    EVP_DigestFinal_ex(whole, digest, &length);
    EVP_MD_CTX_free(whole);
    EVP_MD_CTX_free(file);
    std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
