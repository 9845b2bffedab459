// fmt's compiled functions, for the programs that link no libfmt (cmake/dependencies.cmake):
// the definitions of its functions, and the instances its headers declare made elsewhere, once.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
