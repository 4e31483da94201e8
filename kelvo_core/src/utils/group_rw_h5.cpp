// The HDF5 implementations of GroupWriter and GroupReader.
//
// Every HDF5 object here is created, copied and destroyed under the HDF5 lock: even destroying an empty
// H5::Group or H5::H5File calls into the library. That is why the file and the group stack are released inside the
// destructor's locked block, and why the factories hold the lock while they build the objects.
#include <H5Cpp.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hdf5_utils.h"
#include "kelvo_core/utils/group_rw.h"

namespace kelvo {

namespace {

// Product of the dimensions; nullopt when it overflows 64 bits.
template <typename D>
std::optional<uint64_t> ElementCount(const D* dims, size_t rank) {
  uint64_t n = 1;
  for (size_t i = 0; i < rank; ++i) {
    // An empty shape leaves n at 1, the count of a scalar. Dividing before multiplying detects the
    // overflow without causing it: for {2^40, 2^30} the second step compares 2^40 with 2^34 - 1
    // and gives nullopt. The test for 0 keeps the division defined.
    if (dims[i] != 0 && n > std::numeric_limits<uint64_t>::max() / dims[i]) return std::nullopt;
    n *= dims[i];
  }
  return n;
}

// Deflate never shrinks data by more than about 1032:1; anything a dataset claims beyond that ratio of the bytes
// the file really stores for it (and beyond the file's own size) is not backed by the input.
constexpr uint64_t kMaxInflation = 1040;
// A flat allowance on top of the ratio, so that a small dataset with no stored bytes, such as one
// that was created but never written, still passes the check.
constexpr uint64_t kSmallDatasetBytes = 64 * 1024;

// Chunks are limited to 4 GiB by the file format; larger datasets are written contiguous and unfiltered.
constexpr uint64_t kMaxChunkBytes = 0xFFFFFFFFull;

// Runs body under the HDF5 lock unless the error is already set. An HDF5 exception is logged and recorded; the
// result is then (as when the error was already set) a value-initialised R.
template <typename F>
auto Guarded(Error& error, F body) -> decltype(body()) {
  using R = decltype(body());
  // The mutex is recursive, so body may call helpers that lock again, as CreateHdf5Group does. A
  // body can also set the error itself and return normally; its own result is then passed on.
  // Exceptions other than H5::Exception leave this function uncaught.
  if (!error.IsOK()) return R();
  Hdf5Lock lock(GetHdf5Mutex());
  try {
    return body();
  } catch (const H5::Exception& e) {
    HandleHdf5Exception(e, error);
    return R();
  }
}

// One level of the path. The dataset is remembered per level, so leaving a child group makes the
// parent's last dataset current again: after writing dataset a, entering g and leaving it, an
// attribute goes to a, not to the enclosing group.
struct GroupStackEntry {
  H5::Group group;
  std::optional<H5::DataSet> lastDataset;
};

// The state both sides share: the open file and the path of entered groups (entry 0 stands for the root).
class GroupH5Base {
 protected:
  // Entry 0 keeps an empty group for good, because Location answers with the file at that depth;
  // only its lastDataset is used. Having it from the start means _stack.back() is valid in every
  // method.
  explicit GroupH5Base(const H5::H5File& file) : _file(file) { _stack.emplace_back(); }

  ~GroupH5Base() {
    Hdf5Lock lock(GetHdf5Mutex());
    try {
      // Closing may throw, which a destructor must not let out. HDF5 by default keeps a file open
      // internally while objects in it are open, so the loop that follows releases the datasets
      // and groups as well.
      _file->close();
    } catch (const H5::Exception&) {
    }
    for (GroupStackEntry& entry : _stack) {
      entry.lastDataset.reset();
      entry.group = H5::Group();
    }
    _stack.clear();
    _file.reset();
  }

  // The file's root until a group is entered, else the innermost group.
  H5::Group& Location() { return _stack.size() < 2 ? static_cast<H5::Group&>(*_file) : _stack.back().group; }

  // Where attributes go: the dataset last written or read in the current group, else the group (or root).
  H5::H5Object& AttributeTarget() {
    // The reference points into the stack entry, so it holds only until the stack changes or
    // another dataset becomes the last one.
    if (_stack.back().lastDataset) return *_stack.back().lastDataset;
    return Location();
  }

  void ExitGroupImpl(Error& error) {
    // Size 1 means that no group is entered: the root entry must stay, since the other methods use
    // _stack.back() without a test.
    if (_stack.size() < 2) KELVO_SET_ERROR(error, "ExitGroup called too many times.");
    if (!error.IsOK()) return;
    Hdf5Lock lock(GetHdf5Mutex());
    _stack.back().lastDataset.reset();
    _stack.back().group = H5::Group();
    _stack.pop_back();
  }

  // Refuses a dataset whose element count the stored bytes cannot account for.
  bool CheckBackedByFile(const H5::DataSet& dataset, uint64_t count, size_t typeSize, Error& error) {
    // With 100 stored bytes the limit is 100 * 1040 + 65536 = 169536 bytes, which allows 21192
    // elements of 8 bytes. The limit is divided by the element size because count comes from the
    // file and count * typeSize could wrap around to a small number.
    const uint64_t stored = std::min<uint64_t>(dataset.getStorageSize(), _file->getFileSize());
    const uint64_t limit = stored * kMaxInflation + kSmallDatasetBytes;
    if (typeSize != 0 && count > limit / typeSize) {
      KELVO_SET_ERROR(error, "Dataset is larger than the data stored in the file.");
      return false;
    }
    return true;
  }

  std::optional<H5::H5File> _file;
  // Holds at least the root entry from construction until the destructor clears it.
  std::vector<GroupStackEntry> _stack;
};

// ---- Writer ---------------------------------------------------------------------------------------------------

class GroupWriterH5 final : public GroupWriter, GroupH5Base {
 public:
  explicit GroupWriterH5(const H5::H5File& file) : GroupH5Base(file) {}

  // Affects datasets written from now on. Values outside the range are pulled in, so -1 acts as 0
  // and turns off chunking and both filters.
  void SetCompressionLevel(int level) override { _compressionLevel = std::clamp(level, 0, 9); }

  GroupWriterScope EnterGroup(std::string_view name, Error& error) override {
    return Guarded(error, [&] {
      H5::Group group = CreateHdf5Group(Location(), std::string(name).c_str(), error);
      // The new level starts without a dataset, so attributes written before its first dataset
      // belong to the group itself.
      _stack.push_back(GroupStackEntry{group, std::nullopt});
      return GroupWriterScope(this);
    });
  }

  void WriteDataset(std::string_view name, Span<const std::string> data, Span<const uint64_t> dims,
                    Error& error) override {
    if (!error.IsOK()) return;
    // All elements share one fixed length: the longest text plus a terminating zero. For {"a",
    // "abc"} that is 4, and the 8-byte buffer holds a, three zeros, abc and one zero. With no
    // strings the length stays 1, since HDF5 has no string type of size 0.
    size_t length = 1;
    for (const std::string& s : data) length = std::max(length, s.size() + 1);
    std::vector<char> buffer(CheckedByteCount(data.size, length), '\0');
    for (size_t i = 0; i < data.size; ++i) std::copy(data[i].begin(), data[i].end(), buffer.begin() + i * length);
    Guarded(error, [&] {
      Write(name, buffer.data(), buffer.size(), H5::StrType(H5::PredType::C_S1, length), dims, error);
    });
  }
  void WriteDataset(std::string_view name, Span<const uint8_t> d, Span<const uint64_t> dims, Error& e) override {
    WriteNumeric(name, d, dims, e);
  }
  void WriteDataset(std::string_view name, Span<const int32_t> d, Span<const uint64_t> dims, Error& e) override {
    WriteNumeric(name, d, dims, e);
  }
  void WriteDataset(std::string_view name, Span<const float> d, Span<const uint64_t> dims, Error& e) override {
    WriteNumeric(name, d, dims, e);
  }
  void WriteDataset(std::string_view name, Span<const double> d, Span<const uint64_t> dims, Error& e) override {
    WriteNumeric(name, d, dims, e);
  }

  void WriteAttribute(std::string_view name, const double* values, size_t count, Error& error) override {
    WriteNumericAttribute(name, values, count, error);
  }
  void WriteAttribute(std::string_view name, const float* values, size_t count, Error& error) override {
    WriteNumericAttribute(name, values, count, error);
  }
  void WriteAttribute(std::string_view name, const uint64_t* values, size_t count, Error& error) override {
    WriteNumericAttribute(name, values, count, error);
  }
  void WriteAttribute(std::string_view name, const int32_t* values, size_t count, Error& error) override {
    WriteNumericAttribute(name, values, count, error);
  }

  void WriteAttribute(std::string_view name, const char* text, size_t length, Error& error) override {
    Guarded(error, [&] {
      const char zero = '\0';
      // The text is stored at its exact length with no terminator added, so a reader has to take
      // the length from the type. HDF5 does not accept a string size of 0; an empty text is
      // therefore stored as one zero byte and reads back with length 1.
      const H5::StrType type(H5::PredType::C_S1, std::max<size_t>(length, 1));
      H5::Attribute attribute = AttributeTarget().createAttribute(std::string(name), type, H5::DataSpace(H5S_SCALAR));
      attribute.write(type, length == 0 ? &zero : text);
    });
  }

  void ExitGroup(Error& error) override { ExitGroupImpl(error); }

  // The global scope covers the whole file, whichever group is current. The file and the entered
  // groups stay open, so writing can go on afterwards.
  void Flush(Error& error) override {
    Guarded(error, [&] { _file->flush(H5F_SCOPE_GLOBAL); });
  }

 private:
  template <typename T>
  void WriteNumeric(std::string_view name, Span<const T> data, Span<const uint64_t> dims, Error& error) {
    // The type is built inside the body, and so under the lock. The byte count comes from the span
    // alone, which lets Write compare it with what dims asks for.
    Guarded(error, [&] { Write(name, data.data, data.size * sizeof(T), NativeType<T>(), dims, error); });
  }

  // The common dataset write: one chunk with shuffle and deflate, or contiguous for level 0 and empty data.
  void Write(std::string_view name, const void* data, size_t byteCount, const H5::DataType& type,
             Span<const uint64_t> dims, Error& error) {
    // A scalar dataset cannot be written through here: a single value needs dims {1}.
    if (dims.empty()) KELVO_SET_ERROR(error, "Invalid dims.");
    if (!error.IsOK()) return;
    const size_t typeSize = type.getSize();
    const std::optional<uint64_t> count = ElementCount(dims.data, dims.size);
    // The library reads as many bytes from data as the shape demands, so a mismatch would make it
    // run past the caller's buffer. Dims {2, 3} of double need exactly 48 bytes. The division
    // makes sure that the product in the last comparison cannot wrap.
    if (!count || (typeSize != 0 && *count > std::numeric_limits<uint64_t>::max() / typeSize) ||
        byteCount != *count * typeSize) {
      KELVO_SET_ERROR(error, "Total data size does not match the given dimensions.");
      return;
    }
    const std::vector<hsize_t> extent(dims.begin(), dims.end());
    const H5::DataSpace space(static_cast<int>(extent.size()), extent.data());
    H5::DSetCreatPropList properties;
    // The chunk takes the dataset's own extent, and HDF5 accepts no chunk dimension of 0, hence
    // the test on count. The filters need a chunked layout, so they are set only together with it.
    if (_compressionLevel > 0 && *count != 0 && byteCount <= kMaxChunkBytes) {
      properties.setChunk(static_cast<int>(extent.size()), extent.data());
      // Filters run in the order they are added. Shuffle must come before deflate: it puts bytes
      // of equal rank from neighbouring elements side by side, which gives deflate longer runs to
      // compress.
      properties.setShuffle();
      properties.setDeflate(_compressionLevel);
    }
    H5::DataSet dataset = Location().createDataSet(std::string(name), type, space, properties);
    // An empty dataset still records its shape, for example {0, 3}, and data is not touched, so it
    // may be null then.
    if (*count != 0) dataset.write(data, type);
    // Set only after the write has succeeded; from here on WriteAttribute attaches to this dataset
    // until another one is written or the group changes.
    _stack.back().lastDataset = dataset;
  }

  template <typename T>
  void WriteNumericAttribute(std::string_view name, const T* values, size_t count, Error& error) {
    Guarded(error, [&] {
      const hsize_t extent = count;
      // A single value becomes a scalar, any other number a one-dimensional array. Count 0 gives
      // an attribute of extent 0 that exists but is never written. The reader counts a scalar as 1
      // element, so the size reads back as it was given.
      const H5::DataSpace space = count == 1 ? H5::DataSpace(H5S_SCALAR) : H5::DataSpace(1, &extent);
      H5::Attribute attribute = AttributeTarget().createAttribute(std::string(name), NativeType<T>(), space);
      if (count != 0) attribute.write(NativeType<T>(), values);
    });
  }

  int _compressionLevel = 6;
};

// ---- Reader ---------------------------------------------------------------------------------------------------

// Element count of an attribute: the points of a simple (or scalar) dataspace, else 1.
size_t AttributeElementCount(const H5::Attribute& attribute) {
  const H5::DataSpace space = attribute.getSpace();
  return space.isSimple() ? static_cast<size_t>(space.getSimpleExtentNpoints()) : 1;
}

// Collects the names of the hard links of one object kind, in creation order when tracked, else by name.
struct LinkNameCollector {
  DynamicArray<std::string>* names;
  H5O_type_t kind;

  // Called by H5Literate for each link; 0 continues the walk and a negative value stops it. Soft
  // and external links are passed over before anything is resolved, so a name that HasGroup or
  // HasDataset finds through a soft link is not listed here.
  static herr_t Visit(hid_t group, const char* name, const H5L_info_t* info, void* self) {
    auto* collector = static_cast<LinkNameCollector*>(self);
    if (info->type != H5L_TYPE_HARD) return 0;
    H5O_info_t objectInfo;
    if (H5Oget_info_by_name2(group, name, &objectInfo, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return -1;
    if (objectInfo.type == collector->kind) collector->names->PushBack(std::string(name));
    return 0;
  }
};

// The last argument is the array that GetAttributeNames passes to H5Aiterate2, and returning 0
// asks for the next attribute.
herr_t CollectAttributeName(hid_t, const char* name, const H5A_info_t*, void* names) {
  static_cast<DynamicArray<std::string>*>(names)->PushBack(std::string(name));
  return 0;
}

// Reservations are capped: a count read from the file is a hint, not a promise.
constexpr size_t kMaxNameReservation = 1024;

// External links are never followed: a model file cannot make the reader open other files.
herr_t RefuseExternalLink(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) { return -1; }

// An access property list of the class (link, group or dataset access) that refuses external links.
template <typename List>
List LocalLinksOnly(hid_t listClass) {
  // Group and dataset access lists derive from the link access class, so the same callback setting
  // works for all three. The wrapper holds its own handle to the list, which is why the raw
  // identifier can be closed before returning.
  const hid_t id = H5Pcreate(listClass);
  H5Pset_elink_cb(id, RefuseExternalLink, nullptr);
  List list(id);
  H5Pclose(id);
  return list;
}

class GroupReaderH5 final : public GroupReader, GroupH5Base {
 public:
  GroupReaderH5(const H5::H5File& file, Allocator* allocator)
      : GroupH5Base(file),
        _allocator(allocator ? allocator : GetDefaultAllocator()),
        _linkAccess(LocalLinksOnly<H5::LinkAccPropList>(H5P_LINK_ACCESS)),
        _datasetAccess(LocalLinksOnly<H5::DSetAccPropList>(H5P_DATASET_ACCESS)),
        _groupAccess(LocalLinksOnly<H5::PropList>(H5P_GROUP_ACCESS)) {}

  // Runs before the base destructor, which takes the lock again for the file and groups. The lists
  // are emptied here because the members themselves are destroyed after this lock is gone.
  ~GroupReaderH5() override {
    Hdf5Lock lock(GetHdf5Mutex());
    _linkAccess.reset();
    _datasetAccess.reset();
    _groupAccess.reset();
  }

  bool HasGroup(std::string_view name) override { return HasChild(name, H5O_TYPE_GROUP); }
  bool HasDataset(std::string_view name) override { return HasChild(name, H5O_TYPE_DATASET); }

  // There is no error to report through, so a failed lookup answers false just like a missing
  // attribute. As with reading, the question goes to the last dataset read in this group, if there
  // is one.
  bool HasAttribute(std::string_view name) override {
    Hdf5Lock lock(GetHdf5Mutex());
    try {
      return AttributeTarget().attrExists(std::string(name));
    } catch (const H5::Exception&) {
      return false;
    }
  }

  GroupReaderScope EnterGroup(std::string_view name, Error& error) override {
    return Guarded(error, [&] {
      const hid_t id = H5Gopen2(Location().getId(), std::string(name).c_str(), _groupAccess->getId());
      // The C call reports failure by a negative id; throwing turns it into the path Guarded
      // already handles. It happens before the push, so a group that cannot be opened leaves the
      // stack as it was.
      if (id < 0) throw H5::GroupIException("GroupReader::EnterGroup", "H5Gopen2 failed");
      H5::Group group(id);
      // The wrapper has taken its own reference, so the one from opening is dropped. Otherwise the
      // group would stay open after its last wrapper is gone.
      H5Idec_ref(id);
      _stack.push_back(GroupStackEntry{group, std::nullopt});
      return GroupReaderScope(this);
    });
  }

  DynamicArray<std::string> GetGroupNames(Error& error) override { return LinkNames(H5O_TYPE_GROUP, error); }
  DynamicArray<std::string> GetDatasetNames(Error& error) override { return LinkNames(H5O_TYPE_DATASET, error); }

  DynamicArray<std::string> GetAttributeNames(Error& error) override {
    DynamicArray<std::string> names(_allocator);
    Guarded(error, [&] {
      H5::H5Object& target = AttributeTarget();
      names.Reserve(std::min<size_t>(static_cast<size_t>(std::max(target.getNumAttrs(), 0)), kMaxNameReservation));
      // Creation order fails when the object does not track it: then by name.
      for (H5_index_t order : {H5_INDEX_CRT_ORDER, H5_INDEX_NAME}) {
        // A pass that failed midway may have left some names, which the second pass would then
        // list twice.
        names.Clear();
        if (H5Aiterate2(target.getId(), order, H5_ITER_INC, nullptr, CollectAttributeName, &names) >= 0) return;
      }
      names.Clear();
    });
    if (!error.IsOK()) names.Clear();
    return names;
  }

  // Asking for the shape does not make this the last dataset, so attribute calls keep their
  // target. A scalar gives an empty array.
  DynamicArray<uint64_t> GetDatasetDims(std::string_view name, Error& error) override {
    DynamicArray<uint64_t> dims(_allocator);
    Guarded(error, [&] {
      const std::optional<H5::DataSet> opened = OpenDataset(name, error);
      if (!opened) return;
      const H5::DataSet& dataset = *opened;
      const H5::DataSpace space = dataset.getSpace();
      const int rank = space.getSimpleExtentNdims();
      std::vector<hsize_t> extent(static_cast<size_t>(std::max(rank, 0)));
      if (rank > 0) space.getSimpleExtentDims(extent.data());
      const std::optional<uint64_t> count = ElementCount(extent.data(), extent.size());
      if (!count) {
        KELVO_SET_ERROR(error, "Dataset is larger than the data stored in the file.");
        return;
      }
      // Callers size their buffers from these dimensions, so an unbacked shape is refused before
      // anyone allocates for it. The size used is that of the stored element type, not of the type
      // it will later be read as.
      if (!CheckBackedByFile(dataset, *count, dataset.getDataType().getSize(), error)) return;
      dims.Reserve(extent.size());
      for (hsize_t d : extent) dims.PushBack(d);
    });
    if (!error.IsOK()) dims.Clear();
    return dims;
  }

  void ReadDataset(std::string_view name, Span<std::string> out, Error& error) override {
    Guarded(error, [&] {
      const std::optional<H5::DataSet> opened = OpenDataset(name, error);
      if (!opened) return;
      const H5::DataSet& dataset = *opened;
      const H5::DataType type = dataset.getDataType();
      // Elements of variable length are stored as references to text kept elsewhere, so the
      // fixed-stride buffer below would not hold the characters. The class is tested first because
      // the second question applies only to strings.
      if (type.getClass() == H5T_STRING && type.isVariableStr()) {
        KELVO_SET_ERROR(error, "Variable-length string datasets are not supported.");
        return;
      }
      const uint64_t count = static_cast<uint64_t>(dataset.getSpace().getSimpleExtentNpoints());
      if (count != out.size) {
        KELVO_SET_ERROR(error, "Span size does not match dataset size.");
        return;
      }
      const size_t size = type.getSize();
      // Unlike ReadNumeric, this method allocates by the element size that the file claims, so the
      // claim is checked before the buffer exists.
      if (!CheckBackedByFile(dataset, count, size, error)) return;
      DynamicArray<char> buffer(_allocator);
      buffer.Resize(CheckedByteCount(count, size), '\0');
      if (count != 0) dataset.read(buffer.data(), type);
      for (size_t i = 0; i < count; ++i) {
        const char* element = buffer.data() + i * size;
        // The text ends at the first zero, or at the full element size when there is none: with
        // size 4, a and three zeros give "a", while abcd is taken whole.
        out[i].assign(element, std::find(element, element + size, '\0'));
      }
      _stack.back().lastDataset = dataset;
    });
  }
  void ReadDataset(std::string_view name, Span<uint8_t> out, Error& error) override { ReadNumeric(name, out, error); }
  void ReadDataset(std::string_view name, Span<int32_t> out, Error& error) override { ReadNumeric(name, out, error); }
  void ReadDataset(std::string_view name, Span<float> out, Error& error) override { ReadNumeric(name, out, error); }
  void ReadDataset(std::string_view name, Span<double> out, Error& error) override { ReadNumeric(name, out, error); }

  void ReadAttribute(std::string_view name, Span<double> out, Error& error) override {
    ReadNumericAttribute(name, out, error);
  }
  void ReadAttribute(std::string_view name, Span<float> out, Error& error) override {
    ReadNumericAttribute(name, out, error);
  }
  void ReadAttribute(std::string_view name, Span<uint64_t> out, Error& error) override {
    ReadNumericAttribute(name, out, error);
  }
  void ReadAttribute(std::string_view name, Span<int32_t> out, Error& error) override {
    ReadNumericAttribute(name, out, error);
  }

  void ReadStringAttribute(std::string_view name, Span<char> out, Error& error) override {
    Guarded(error, [&] {
      const H5::Attribute attribute = AttributeTarget().openAttribute(std::string(name));
      const H5::DataType type = attribute.getDataType();
      if (type.getClass() != H5T_STRING) {
        KELVO_SET_ERROR(error, "Attribute is not a string type.");
      } else if (type.isVariableStr()) {
        KELVO_SET_ERROR(error, "Variable-length string attributes are not supported.");
      } else if (type.getSize() != out.size) {
        KELVO_SET_ERROR(error, "Span size does not match string attribute size.");
      } else {
        // Reading with the attribute's own type copies the bytes unchanged, and no terminator is
        // added. A stored "abc" needs a span of exactly 3, the value GetStringAttributeLength
        // returns.
        attribute.read(type, out.data);
      }
    });
  }

  Allocator& GetAllocator() override { return *_allocator; }

  size_t GetAttributeSize(std::string_view name, Error& error) override {
    // Counts elements, not characters: a text written by WriteAttribute is a scalar and gives 1.
    return Guarded(error, [&] { return AttributeElementCount(AttributeTarget().openAttribute(std::string(name))); });
  }

  size_t GetStringAttributeLength(std::string_view name, Error& error) override {
    return Guarded(error, [&]() -> size_t {
      const H5::Attribute attribute = AttributeTarget().openAttribute(std::string(name));
      const H5::DataType type = attribute.getDataType();
      if (type.getClass() != H5T_STRING) {
        KELVO_SET_ERROR(error, "Attribute is not a string type.");
        return 0;
      }
      // A fixed-length text is stored whole in the attribute; a size beyond that is not backed by the input.
      if (!type.isVariableStr() && type.getSize() > attribute.getStorageSize()) {
        KELVO_SET_ERROR(error, "Attribute is larger than the data stored in the file.");
        return 0;
      }
      return type.getSize();
    });
  }

  void ExitGroup(Error& error) override { ExitGroupImpl(error); }

 private:
  bool HasChild(std::string_view name, H5O_type_t kind) {
    Hdf5Lock lock(GetHdf5Mutex());
    try {
      const std::string childName(name);
      H5O_info_t info;
      // The order matters: the link must exist before its object is queried, so a missing name
      // ends the chain early. The second call resolves the link, which is why a dangling soft link
      // or a refused external one counts as absent.
      return Location().nameExists(childName, *_linkAccess) &&
             H5Oget_info_by_name2(Location().getId(), childName.c_str(), &info, H5O_INFO_BASIC,
                                  _linkAccess->getId()) >= 0 &&
             info.type == kind;
    } catch (const H5::Exception&) {
      return false;
    }
  }

  // Opens a dataset of the current location whose data lies in this file; data kept in other files is refused.
  std::optional<H5::DataSet> OpenDataset(std::string_view name, Error& error) {
    // To be called inside a Guarded body, since a missing name makes the library throw. The access
    // list stops links to other files, but a dataset in this file can still keep its raw data
    // elsewhere; the external count catches that case.
    H5::DataSet dataset = Location().openDataSet(std::string(name), *_datasetAccess);
    if (dataset.getCreatePlist().getExternalCount() > 0) {
      KELVO_SET_ERROR(error, "Datasets stored outside the file are not supported.");
      return std::nullopt;
    }
    return dataset;
  }

  DynamicArray<std::string> LinkNames(H5O_type_t kind, Error& error) {
    DynamicArray<std::string> names(_allocator);
    Guarded(error, [&] {
      H5::Group& location = Location();
      names.Reserve(std::min<size_t>(location.getNumObjs(), kMaxNameReservation));
      // The root group's creation order flags live on "/" itself, which "." reaches from the file too.
      const H5::Group self = location.openGroup(".");
      const hid_t plist = H5Gget_create_plist(self.getId());
      // Stays 0 when the property list cannot be had, which selects the order by name. Creation
      // order is requested only when tracked, because HDF5 fails the iteration otherwise.
      unsigned flags = 0;
      if (plist >= 0) {
        H5Pget_link_creation_order(plist, &flags);
        H5Pclose(plist);
      }
      const H5_index_t order = (flags & H5P_CRT_ORDER_TRACKED) ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
      LinkNameCollector collector{&names, kind};
      hsize_t position = 0;
      H5Literate(self.getId(), order, H5_ITER_INC, &position, LinkNameCollector::Visit, &collector);
    });
    if (!error.IsOK()) names.Clear();
    return names;
  }

  // The count must equal the caller's span, so nothing is allocated from the file's claim and the
  // read fills exactly that memory. HDF5 converts from the stored number type to T during the
  // read.
  template <typename T>
  void ReadNumeric(std::string_view name, Span<T> out, Error& error) {
    Guarded(error, [&] {
      const std::optional<H5::DataSet> opened = OpenDataset(name, error);
      if (!opened) return;
      const H5::DataSet& dataset = *opened;
      const uint64_t count = static_cast<uint64_t>(dataset.getSpace().getSimpleExtentNpoints());
      if (count != out.size) {
        KELVO_SET_ERROR(error, "Span size does not match dataset size.");
        return;
      }
      if (count != 0) dataset.read(out.data, NativeType<T>());
      _stack.back().lastDataset = dataset;
    });
  }

  template <typename T>
  void ReadNumericAttribute(std::string_view name, Span<T> out, Error& error) {
    Guarded(error, [&] {
      const H5::Attribute attribute = AttributeTarget().openAttribute(std::string(name));
      const size_t count = AttributeElementCount(attribute);
      if (count != out.size) {
        KELVO_SET_ERROR(error, "Span size does not match attribute size.");
        return;
      }
      if (count != 0) attribute.read(NativeType<T>(), out.data);
    });
  }

  // Not owned; it must outlive the reader, which uses it for the arrays it returns and for its
  // text buffer.
  Allocator* _allocator;
  std::optional<H5::LinkAccPropList> _linkAccess;
  std::optional<H5::DSetAccPropList> _datasetAccess;
  std::optional<H5::PropList> _groupAccess;
};

template <typename Result, typename Make>
std::unique_ptr<Result> MakeOverFile(Error& error, H5::H5File (*open)(Make, Error&), Make source,
                                     Allocator* allocator) {
  if (!error.IsOK()) return nullptr;
  Hdf5Lock lock(GetHdf5Mutex());
  // Declared after the lock on purpose: locals are destroyed in reverse order, so this handle is
  // released while the lock is still held. The reader or writer keeps its own copy.
  const H5::H5File file = open(source, error);
  if (!error.IsOK()) return nullptr;
  // The choice must be made at compile time, as the branch for the other type would not convert to
  // Result. A writer has no use for the allocator.
  if constexpr (std::is_same_v<Result, GroupWriter>) {
    return std::make_unique<GroupWriterH5>(file);
  } else {
    return std::make_unique<GroupReaderH5>(file, allocator);
  }
}

template <typename T>
void ReadWithDims(GroupReader& reader, std::string_view name, DynamicArray<T>& out, Span<uint64_t> dims,
                  Error& error) {
  if (!error.IsOK()) return;
  const DynamicArray<uint64_t> actual = reader.GetDatasetDims(name, error);
  if (!error.IsOK()) return;
  // The caller states the expected rank through the size of dims. On a mismatch neither dims nor
  // out has been changed.
  if (actual.size() != dims.size) {
    KELVO_SET_ERROR(error, "Dataset has the wrong number of dimensions");
    return;
  }
  std::copy(actual.begin(), actual.end(), dims.begin());
  // GetDatasetDims has checked that the count is backed by the file, so it fits memory sizes.
  out.Resize(static_cast<size_t>(ElementCount(actual.data(), actual.size()).value_or(0)));
  // Stored dimensions {3, 4} give 12 elements, so the size check in the reader holds. A successful
  // read also makes this the dataset whose attributes are read next.
  reader.ReadDataset(name, out.AsSpan(), error);
}

}  // namespace

// An existing file at path is emptied, and missing parent folders are created. The result is null
// when the error is set.
std::unique_ptr<GroupWriter> CreateGroupWriterH5(std::string_view path, Error& error) {
  return MakeOverFile<GroupWriter>(error, &CreateHdf5File, path, nullptr);
}

std::unique_ptr<GroupReader> OpenGroupReaderH5(std::string_view path, Error& error, Allocator* allocator) {
  return MakeOverFile<GroupReader>(error, &OpenHdf5File, path, allocator);
}

// The image is read in place, not copied, so the bytes must stay alive and unchanged for as long
// as the reader exists.
std::unique_ptr<GroupReader> OpenGroupReaderH5FromMemory(Span<const char> data, Error& error, Allocator* allocator) {
  return MakeOverFile<GroupReader>(error, &OpenHdf5FileImage, data, allocator);
}

void ReadDatasetWithDims(GroupReader& reader, std::string_view name, DynamicArray<double>& out, Span<uint64_t> dims,
                         Error& error) {
  ReadWithDims(reader, name, out, dims, error);
}

void ReadDatasetWithDims(GroupReader& reader, std::string_view name, DynamicArray<int32_t>& out,
                         Span<uint64_t> dims, Error& error) {
  ReadWithDims(reader, name, out, dims, error);
}

}  // namespace kelvo
