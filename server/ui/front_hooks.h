// The hooks through which the imaging code reaches the program's front end after asking the
// operator: the resize options of a copy or restore, the view of the result, and the choice of an
// active partition.
#pragma once

#include <cstdint>

// Offers the resize options whose bits are set in options (0 always stands for "keep the sizes")
// and stores the operator's choice in *choice: -1 when the operator cancels, else the option
// chosen (never -1). Where nobody can answer, nothing is shown and the choice stays as the caller
// preset it (a preset of -1 becomes 0, so that an offer nobody answered is not taken for a cancel). The
// signature fits SetResizeOptionsDialog of the operations layer.
void ShowResizeOptions(std::int32_t* choice, std::uint32_t options);

// Called after the operator agreed to view the result of a restore or copy. The program has no
// partition view (its engine opens no disk): the request is logged and nothing is shown.
void ShowResultView();

// Called after the operator agreed to set an active partition. The program has no partition model
// to change: the request is logged and nothing is shown.
void ShowSetActiveDialog();
