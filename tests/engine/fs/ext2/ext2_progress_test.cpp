// Pass reports of the checker and the resizer as engine progress levels.
#include "engine/fs/ext2/ext2_progress.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class ANSWERING_INFO : public PROGRESS_INFO {
 public:
  std::uint32_t Callback(std::uint32_t kind, std::uint32_t, std::uintptr_t, std::uint32_t, std::uint32_t) override {
    return kind == PROGRESS_KIND_CHANGED ? answer : 0;
  }
  std::uint32_t answer = PROGRESS_ANSWER_CONTINUE;
};

std::string Texts(std::uint32_t id) { return "text " + std::to_string(id); }

class Ext2Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgressTextLookup(&Texts);
    info_ = std::make_unique<ANSWERING_INFO>();
    theProgressInfo = info_.get();
    info_->levelsShown = 3;
    main_.reset(new PROGRESS);
    context_.main = main_.get();
    context_.firstMessageId = MSG_EXT2_CHECK_FIRST_PASS;
    context_.table = kExt2CheckPassTable;
  }
  void TearDown() override {
    ext2CloseProgressPass(&context_);
    main_.reset();
    info_.reset();
    theProgressInfo = nullptr;
    SetProgressTextLookup(nullptr);
  }
  std::unique_ptr<ANSWERING_INFO> info_;
  std::unique_ptr<PROGRESS> main_;
  EXT2_PROGRESS_CONTEXT context_;
};

TEST_F(Ext2Progress, PassesFillTheMainLevelByTheTable) {
  // Pass 1 begins, runs half way and ends: the main level stands at the pass's end (70).
  EXPECT_EQ(0, ext2ProgressCallback(&context_, 1, 0, 200));
  ASSERT_NE(nullptr, context_.pass);
  EXPECT_EQ("text 312", context_.pass->GetText());
  EXPECT_EQ(0, ext2ProgressCallback(&context_, 1, 100, 200));
  EXPECT_EQ(50u, context_.pass->GetPercent());
  EXPECT_EQ(35u, main_->GetPercent());  // half of the range 0..70
  EXPECT_EQ(0, ext2ProgressCallback(&context_, 1, 250, 200));  // done beyond total is clamped
  EXPECT_EQ(nullptr, context_.pass);
  EXPECT_EQ(70u, main_->GetPercent());

  // Pass 5 takes the fifth text; pass 0 between passes closes an open level; 6 is ignored.
  EXPECT_EQ(0, ext2ProgressCallback(&context_, 5, 0, 10));
  EXPECT_EQ("text 316", context_.pass->GetText());
  EXPECT_EQ(95u, main_->GetPercent());
  EXPECT_EQ(0, ext2ProgressCallback(&context_, 0, 0, 0));
  EXPECT_EQ(nullptr, context_.pass);
  EXPECT_EQ(0, ext2ProgressCallback(&context_, 6, 0, 10));
  EXPECT_EQ(nullptr, context_.pass);
  // A report with no open pass and done below total opens one; done = total alone changes nothing.
  EXPECT_EQ(0, ext2ProgressCallback(&context_, 2, 10, 10));
  EXPECT_EQ(nullptr, context_.pass);
}

TEST_F(Ext2Progress, CancelAnswerIsReportedAsOne) {
  main_->AllowCancel();
  EXPECT_EQ(0, ext2ProgressCallback(&context_, 3, 0, 4));
  info_->answer = PROGRESS_ANSWER_CANCEL;
  EXPECT_EQ(1, ext2ProgressCallback(&context_, 3, 1, 4));
}

}  // namespace
