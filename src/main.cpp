// The collector's entry point: stores the arguments for the flow and hands over to the front end.
#include "CommonMain.h"
#include "mainTerminal.h"

int main(int argc, char** argv)
{
    SetCommandLine(argc, argv);
    return RunTerminalFrontEnd();
}
