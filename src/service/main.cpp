#include "service/app.hpp"

int main(int argc, char** argv) { return skelmor::service::Run(argc, argv); }
