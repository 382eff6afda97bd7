// Exit codes of the programs. They are passed to exit() as given; a shell
// sees them modulo 256.
#pragma once

// The run ended normally and wrote its files, but a step that is not built
// yet changed the decoded samples on the way: the files are not the
// stream's pictures.
constexpr int EXIT_STANDIN_SAMPLES = 3;
