// The reference picture marking commands of a slice header: a list of
// memory_management_control_operation entries, each with the values it
// uses, ending with operation 0.
#pragma once

#include <cstdlib>

struct MarkingCommand {
  int memory_management_control_operation;
  int difference_of_pic_nums_minus1;
  int long_term_pic_num;
  int long_term_frame_idx;
  int max_long_term_frame_idx_plus1;
  MarkingCommand* next;
};

// Frees the list at *head (the entries are malloc'ed) and empties it.
inline void release_marking_commands(MarkingCommand** head) {
  while (MarkingCommand* m = *head) {
    *head = m->next;
    free(m);
  }
}
