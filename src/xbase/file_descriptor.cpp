// What the platform layers over a descriptor share: the POSIX files' and the files held in
// memory (whose descriptors number their handles).
#include <cerrno>
#include <ctime>
#include <utility>

#include "xbase/error.h"
#include "xbase/file.h"

namespace xbase {

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() {
    close();
}

bool File::isOpen() const {
    return fd_ >= 0;
}

LocalTime localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {1900 + tm.tm_year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int openErrorCode(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return code::kFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return code::kAccessDenied;
        default:
            return code::kIoError;
    }
}

}  // namespace xbase
