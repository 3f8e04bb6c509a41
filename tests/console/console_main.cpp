// One process per case (ctest runs each alone): the window and the link are
// program-wide globals.
#include "form_fixture.h"

int main(int argc, char** argv) { return FormTestMain(argc, argv); }
