#include "qz_base/panic.hpp"

namespace qz_base {

std::string panic_message(std::exception_ptr payload) {
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const Panic& p) {
    return p.message();
  } catch (const char* s) {
    return s ? std::string(s) : std::string("panic with non-string payload");
  } catch (const std::string& s) {
    return s;
  } catch (const std::exception& e) {
    // Library exceptions (allocation failure, container misuse) carry text too.
    return e.what();
  } catch (...) {
  }
  return "panic with non-string payload";
}

}  // namespace qz_base
