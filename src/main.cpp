// The Ombrel program. Until the desktop shell is assembled it only starts and exits.
int main() { return 0; }
