#include "hdf5_utils.h"
#include "kelvo_core/utils/file_utils.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "kelvo_core/model/model_utils_hdf5.h"
#include "kelvo_core/utils/log.h"

namespace kelvo {

namespace {

constexpr unsigned kTrackAndIndexCreationOrder = H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED;

// Wraps a fresh identifier: the object takes its own reference, the creation reference is released.
template <typename Object>
Object AdoptId(hid_t id) {
  Object object(id);
  H5Idec_ref(id);
  return object;
}

// Makes the parent folder of path (and its missing ancestors); false when that fails.
bool CreateParentFolders(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  std::error_code ec;
  if (parent.empty() || std::filesystem::exists(parent, ec)) return true;
  std::filesystem::create_directories(parent, ec);
  return !ec;
}

// File images read in place. The library hands the image buffer around between property lists and the in-memory
// driver through these callbacks: every "allocation" of the image's size is the caller's buffer itself, every
// copy is a no-op and nothing is freed. The user data (the buffer's address and size) is copied and freed by the
// library as it copies and closes property lists and files.
struct FileImage {
  const void* data;
  size_t size;
};

void* ImageMalloc(size_t size, H5FD_file_image_op_t, void* udata) {
  const auto* image = static_cast<const FileImage*>(udata);
  return size == image->size ? const_cast<void*>(image->data) : nullptr;
}
void* ImageMemcpy(void* dest, const void* src, size_t, H5FD_file_image_op_t, void*) {
  return dest == src ? dest : nullptr;
}
herr_t ImageFree(void*, H5FD_file_image_op_t, void*) { return 0; }
void* ImageUdataCopy(void* udata) { return new FileImage(*static_cast<const FileImage*>(udata)); }
herr_t ImageUdataFree(void* udata) {
  delete static_cast<FileImage*>(udata);
  return 0;
}

// Opens the bytes read-only with the in-memory driver, without copying them; a negative id on failure.
hid_t OpenFileImageInPlace(Span<const char> data) {
  static std::atomic<unsigned> counter{0};
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  if (fapl < 0) return -1;
  FileImage image{data.data, data.size};
  H5FD_file_image_callbacks_t callbacks{ImageMalloc, ImageMemcpy,    nullptr, ImageFree,
                                        ImageUdataCopy, ImageUdataFree, &image};
  hid_t id = -1;
  if (H5Pset_fapl_core(fapl, 64 * 1024, false) >= 0 && H5Pset_file_image_callbacks(fapl, &callbacks) >= 0 &&
      H5Pset_file_image(fapl, const_cast<char*>(data.data), data.size) >= 0) {
    // Open files are told apart by name: every image gets its own.
    const std::string name = "kelvo_file_image_" + std::to_string(counter++);
    id = H5Fopen(name.c_str(), H5F_ACC_RDONLY, fapl);
  }
  H5Pclose(fapl);
  return id;
}

// The most specific description on this thread's HDF5 error stack (why the last call failed); clears the stack.
std::string Hdf5FailureReason() {
  std::string reason;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* entry, void* out) -> herr_t {
        if (n == 0 && entry->desc != nullptr) *static_cast<std::string*>(out) = entry->desc;
        return 0;
      },
      &reason);
  H5Eclear2(H5E_DEFAULT);
  return reason.empty() ? std::string("no reason given by HDF5") : reason;
}

}  // namespace

void SilenceHdf5ErrorPrinting() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

std::recursive_mutex& GetHdf5Mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

bool IsHdf5Data(Span<const char> data) {
  return data.size >= 5 && static_cast<unsigned char>(data[0]) == 0x89 && data[1] == 'H' && data[2] == 'D' &&
         data[3] == 'F';
}

void HandleHdf5Exception(const H5::Exception& exception, Error& error) {
  KELVO_LOG_ERROR("HDF5 EXCEPTION: %s", exception.getCDetailMsg());
  KELVO_SET_ERROR(error, "HDF5 EXCEPTION (see log for details)");
}

H5::H5File CreateHdf5File(std::string_view path, Error& error) {
  if (path.empty()) KELVO_SET_ERROR(error, "Invalid file path");
  if (!error.IsOK()) return {};
  const std::filesystem::path fsPath{std::string(path)};
  if (!CreateParentFolders(fsPath)) {
    KELVO_SET_ERROR(error, "Failed to create output directory");
    return {};
  }
  Hdf5Lock lock(GetHdf5Mutex());
  try {
    const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
    H5Pset_link_creation_order(fcpl, kTrackAndIndexCreationOrder);
    // The 1.8 format and later checksum every piece of metadata, so that a damaged file is refused on reading
    // instead of being followed to wild addresses.
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST);
    const hid_t id = H5Fcreate(fsPath.c_str(), H5F_ACC_TRUNC, fcpl, fapl);
    H5Pclose(fapl);
    H5Pclose(fcpl);
    if (id < 0) {
      KELVO_SET_ERROR_TEXT(error, "Failed to create HDF5 file '%s': %s", fsPath.c_str(), Hdf5FailureReason().c_str());
      return {};
    }
    return AdoptId<H5::H5File>(id);
  } catch (const H5::Exception& e) {
    HandleHdf5Exception(e, error);
    return {};
  }
}

H5::H5File OpenHdf5File(std::string_view path, Error& error) {
  if (!error.IsOK()) return {};
  if (path.empty()) {
    KELVO_SET_ERROR(error, "Invalid file path");
    return {};
  }
  const std::filesystem::path fsPath{std::string(path)};
  std::error_code code;
  if (!std::filesystem::exists(fsPath, code)) {
    KELVO_SET_ERROR(error, "File not found");
    return {};
  }
  CheckRegularFile(fsPath, error);  // the library would wait on a pipe
  if (!error.IsOK()) return {};
  Hdf5Lock lock(GetHdf5Mutex());
  try {
    const hid_t id = H5Fopen(fsPath.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (id < 0) {
      KELVO_SET_ERROR_TEXT(error, "Failed to open HDF5 file '%s': %s", fsPath.c_str(), Hdf5FailureReason().c_str());
      return {};
    }
    return AdoptId<H5::H5File>(id);
  } catch (const H5::Exception& e) {
    HandleHdf5Exception(e, error);
    return {};
  }
}

H5::H5File OpenHdf5FileImage(Span<const char> data, Error& error) {
  if (!error.IsOK()) return {};
  Hdf5Lock lock(GetHdf5Mutex());
  try {
    const hid_t id = data.size == 0 ? hid_t(-1) : OpenFileImageInPlace(data);
    if (id < 0) {
      KELVO_SET_ERROR(error, "Not a valid HDF5 file");
      return {};
    }
    return AdoptId<H5::H5File>(id);
  } catch (const H5::Exception& e) {
    HandleHdf5Exception(e, error);
    return {};
  }
}

H5::Group CreateHdf5Group(const H5::H5Location& parent, const char* name, Error& error) {
  if (!error.IsOK()) return {};
  Hdf5Lock lock(GetHdf5Mutex());
  try {
    const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
    const bool propertiesSet = gcpl >= 0 && H5Pset_link_creation_order(gcpl, kTrackAndIndexCreationOrder) >= 0;
    if (!propertiesSet) KELVO_SET_ERROR(error, "Failed to set group properties");
    const hid_t id = H5Gcreate2(parent.getId(), name, H5P_DEFAULT, gcpl, H5P_DEFAULT);
    if (gcpl >= 0) H5Pclose(gcpl);
    if (id < 0) {
      KELVO_SET_ERROR(error, "Failed to create group");
      return {};
    }
    H5::Group group = AdoptId<H5::Group>(id);
    if (!propertiesSet) return {};
    return group;
  } catch (const H5::Exception& e) {
    HandleHdf5Exception(e, error);
    return {};
  }
}

}  // namespace kelvo
