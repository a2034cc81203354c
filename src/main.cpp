#include "main/app.h"

int main(int argc, char** argv) { return tollwick::app::run_main(argc, argv); }
