/*
 * Checks what a fresh RpcOptions reports and how its headers, auth proofs and descriptors behave
 * when set, replaced or copied. Several tests compare addresses instead of contents, because
 * sharing is the property being pinned down. The copy test lets the source die first, so the copy
 * has to keep the shared data alive by itself.
 */
#include <tarn/RpcOptions.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(RpcOptionsTest, Defaults) {
  const RpcOptions o;
  EXPECT_EQ(o.getTimeout(), 0u);
  EXPECT_EQ(o.getChunkTimeout(), 0u);
  EXPECT_EQ(o.getQueueTimeout(), 0u);
  EXPECT_EQ(o.getPriority(), 5);
  EXPECT_FALSE(o.getClientOnlyTimeouts());
  EXPECT_EQ(o.getChunkBufferSize(), 100);
  EXPECT_EQ(o.getBufferOptions().memSize, 0u);
  EXPECT_EQ(o.getBufferOptions().maxChunkSize, 2147483647);
  EXPECT_EQ(o.getInteractionId(), 0);
  EXPECT_EQ(o.getContextPropMask(), 255);
  EXPECT_EQ(o.getChecksum(), 0);
  EXPECT_FALSE(o.getForceSyncOnFiber());
  EXPECT_EQ(o.getFrameRelativeDataAlignment(), 0u);
  EXPECT_TRUE(o.getWriteHeaders().empty());
  EXPECT_TRUE(o.copyFdBundleToSend().empty());
  EXPECT_FALSE(o.getReadHeaders().has_value());
}

TEST(RpcOptionsTest, AbsentWriteHeadersShareOneEmptyMap) {
  const RpcOptions a, b;
  EXPECT_EQ(&a.getWriteHeaders(), &b.getWriteHeaders());
  RpcOptions c;
  c.setWriteHeader("k", "v");
  EXPECT_NE(&c.getWriteHeaders(), &a.getWriteHeaders());
  EXPECT_EQ(c.getWriteHeaders().at(std::string("k")), "v");
  EXPECT_TRUE(a.getWriteHeaders().empty());
}

// With merging, the result would hold three keys: old, both and new. A size of 2 with "both" equal
// to "b" shows that the second map took the first one's place.
TEST(RpcOptionsTest, SetReadHeadersReplacesWithoutMerging) {
  RpcOptions o;
  HeaderMap first;
  first["old"] = "1";
  first["both"] = "a";
  o.setReadHeaders(std::move(first));
  HeaderMap second;
  second["both"] = "b";
  second["new"] = "2";
  o.setReadHeaders(std::move(second));
  const HeaderMap& got = *o.getReadHeaders();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count(std::string("old")), 0u);
  EXPECT_EQ(got.at(std::string("both")), "b");
  EXPECT_EQ(got.at(std::string("new")), "2");
  // The setter has to take the contents out of its argument, so the caller's map ends up empty.
  EXPECT_TRUE(second.empty());

  // The options' own map given back is left as it is.
  o.setReadHeaders(std::move(const_cast<HeaderMap&>(*o.getReadHeaders())));
  EXPECT_EQ(o.getReadHeaders()->size(), 2u);
}

TEST(RpcOptionsTest, CopySharesProofBuffersAndDescriptors) {
  auto proofs = drosk::IoChunk::copyBuffer("proof-bytes");
  // Taken before the buffer is moved into the options, so the copy's pointer can be compared with
  // the original address.
  const std::uint8_t* bytes = proofs->data();
  RpcOptions copy;
  {
    RpcOptions source;
    source.setAuthProofs(SerializedAuthProofs(std::move(proofs)));
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    source.setFdsToSend({std::make_shared<const drosk::File>(fd, true)});
    copy = source;
    EXPECT_EQ(copy.getAuthProofs().get()->data(), bytes);
    EXPECT_EQ(copy.copyFdBundleToSend().size(), 1u);
  }
  // The source is gone; the copy's proofs still hold their bytes.
  ASSERT_NE(copy.getAuthProofs().get(), nullptr);
  EXPECT_EQ(copy.getAuthProofs().get()->to<std::string>(), "proof-bytes");
  auto bundle = copy.copyFdBundleToSend();
  // The result tests as a boolean before use; its first member is the list of files to send.
  auto toSend = bundle.releaseToSendAndSeqNum();
  ASSERT_TRUE(toSend);
  EXPECT_EQ(toSend->first.size(), 1u);
  EXPECT_GE(toSend->first[0]->fd(), 0);
}

}  // namespace
}  // namespace tarn
