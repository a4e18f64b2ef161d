// The reset of the process-wide state, apart from the test listener so that
// the fuzz targets, which have no test framework, can use it too.
#include <cerrno>
#include <cstdlib>

#include "common.h"
#include "support/process_reset.h"

void reset_process_state() {
  quiet = text_mode = verbose = noexec = force = euc_mode = verbose_listing = output_to_stdout = FALSE;
  new_archive = update_if_newer = delete_after_append = generic_format = ignore_directory = FALSE;
  verify_mode = get_filename_from_stdin = FALSE;
  compress_method = 5;
  header_level = 1;
  extract_directory = nullptr;
  remove_temporary_at_error = FALSE;
  recover_archive_when_interrupt = FALSE;
  remove_extracting_file_when_interrupt = FALSE;
  archive_name = nullptr;
  cmd_filec = 0;
  cmd_filev = nullptr;
  if (xfilev) {  // names read by an earlier parse (the product never frees them)
    for (char **p = xfilev; *p; p++) free(*p);
    free(xfilev);
  }
  xfilec = 257;
  xfilev = nullptr;
  writting_filename = nullptr;
  temporary_name[0] = staging_name[0] = backup_archive_name[0] = expanded_archive_name[0] = '\0';
  temporary_fp = nullptr;
  archive_file_mode = 0;
  archive_file_gid = 0;
  errno = 0;
}
