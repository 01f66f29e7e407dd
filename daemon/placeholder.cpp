// Removed once the first component lands here.
namespace vel::daemon {}
