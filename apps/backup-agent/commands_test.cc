#include "commands.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

Job job(std::string id, std::string name) {
  Job j;
  j.ID = std::move(id);
  j.Name = std::move(name);
  return j;
}

TEST(PickJobTest, Choices) {
  std::vector<Job> jobs = {job("j1", "Documents"), job("Photos", "Pictures"), job("j3", "photos")};
  struct Case {
    std::string wanted, id, error;
  } cases[] = {
      {"j1", "j1", ""},
      {"DOCUMENTS", "j1", ""},
      {"photos", "j3", ""},        // an id only matches exactly, but a name in any case does
      {"Photos", "Photos", ""},    // the id of the earlier job wins over a later name
      {"J1", "", "no job \"J1\" on this machine"},
      {"", "", "choose a job with --job (\"Documents\", \"Pictures\", \"photos\")"},
  };
  for (const Case& c : cases) {
    auto picked = pickJob(jobs, c.wanted);
    if (c.error.empty()) {
      ASSERT_TRUE(picked) << c.wanted;
      EXPECT_EQ(picked->ID, c.id) << c.wanted;
    } else {
      ASSERT_FALSE(picked) << c.wanted;
      EXPECT_EQ(picked.error().message(), c.error);
    }
  }
  EXPECT_EQ(pickJob({jobs[0]}, "")->ID, "j1");
  EXPECT_EQ(pickJob({}, "").error().message(), "no backup jobs for this machine yet: add one on the Backups page");
}

}  // namespace
}  // namespace ombrix
