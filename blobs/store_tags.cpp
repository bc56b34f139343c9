// Temporary tags: a root (and, for a hash sequence, what it names) kept alive and served while a
// tag lives.
#include <vector>

#include "blobs/store_internal.hpp"

namespace bc::blobs {

TempTag::TempTag(std::shared_ptr<TagRegistry> registry, uint64_t id, BlobHash root,
                 BlobFormat format)
    : registry_(std::move(registry)), id_(id), root_(root), format_(format) {}

// The moved-from tag is left without a registry, so its destructor removes nothing and the id is
// removed once, by the new owner.
TempTag::TempTag(TempTag&& other) noexcept
    : registry_(std::move(other.registry_)),
      id_(other.id_),
      root_(other.root_),
      format_(other.format_) {
  other.registry_ = nullptr;
}

TempTag& TempTag::operator=(TempTag&& other) noexcept {
  if (this != &other) {
    // The tag held so far must go first: once id_ is overwritten, nothing could remove its entry
    // from the registry.
    release();
    registry_ = std::move(other.registry_);
    other.registry_ = nullptr;
    id_ = other.id_;
    root_ = other.root_;
    format_ = other.format_;
  }
  return *this;
}

TempTag::~TempTag() { release(); }

// A null registry_ marks a tag as released, so calling this by hand and then destroying the tag
// removes the id once.
void TempTag::release() {
  if (registry_) registry_->remove(id_);
  registry_ = nullptr;
}

Result<TempTag> Store::temp_tag(const BlobHash& root, BlobFormat format) {
  return temp_tag(root, format, {});
}

Result<TempTag> Store::temp_tag(const BlobHash& root, BlobFormat format,
                                std::span<const ImportedBlob> files) {
  // For a hash sequence this grows to the root plus each hash it lists: a collection of two files
  // covers four blobs, namely root, metadata and both files.
  std::vector<BlobHash> covered{root};
  if (format == BlobFormat::hash_seq) {
    auto bytes = read_blob(root);
    if (!bytes) return std::unexpected(bytes.error());
    auto seq = decode_hash_seq(*bytes);
    if (!seq) return std::unexpected(seq.error());
    covered.insert(covered.end(), seq->begin(), seq->end());
  } else if (status(root).state != BlobState::complete) {
    return not_found(root);
  }
  TagRegistry::Files own;
  // Imported bytes have no path and are skipped. Of two files with equal content, try_emplace
  // keeps the first.
  for (const ImportedBlob& file : files)
    if (!file.path.empty()) own.try_emplace(file.hash, file);
  uint64_t id = impl_->tags->add(root, format, std::move(covered), std::move(own));
  return TempTag(impl_->tags, id, root, format);
}

// Unlike temp_tag, this reads and checks nothing, so the root need not be present, and it covers
// the root alone even for a hash sequence.
TempTag Store::keep(const BlobHash& root, BlobFormat format) {
  uint64_t id = impl_->tags->add(root, format, {root}, {}, /*keeps_only=*/true);
  return TempTag(impl_->tags, id, root, format);
}

bool Store::is_served(const BlobHash& root, BlobFormat format) const {
  return impl_->tags->is_served(root, format);
}

std::optional<uint64_t> Store::served_blobs(const BlobHash& root, BlobFormat format) const {
  return impl_->tags->blob_count(root, format);
}

std::vector<Store::Source> Store::sources(const BlobHash& root, BlobFormat format,
                                          const BlobHash& hash) const {
  return impl_->tags->sources(root, format, hash);
}

}  // namespace bc::blobs
