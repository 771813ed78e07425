// Shapes of terms: their resolution when a term is made, again after a
// term's argument was handed out, and their release.
#include "core/shape.h"
#include <cstdlib>
#include <typeinfo>
#include "core/prefix.h"

uint64_t shape_epoch = 1;

// Shapes evaluate through each other by recursion on the native stack, which
// no check guards there: past this height a term has none (its operands may).
constexpr uint32_t MAX_SHAPE_HEIGHT = 48;

Num shape_gives_up(const Shape*) { return num_none(); }

namespace {

int resolving = 0;   // nested resolutions: a changed tree may chain without end

struct Operand {
  int cls;
  const void* at;
  uint32_t height;
};

bool classify(Expr* e, Operand& o) {
  if (!e) return false;
  if (e->form == FORM_NUMBER) {
    o = {SO_NUMBER, e, 0};
    return true;
  }
  if (e->form == FORM_VARIABLE) {
    o = {SO_VARIABLE, static_cast<X_Variable*>(e)->slot_field, 0};
    return true;
  }
  if (e->form == FORM_TERM) {
    X_Term* t = static_cast<X_Term*>(e);
    Shape* s = t->shape;
    if (!s || (s->epoch != shape_epoch && !refresh_shape(t)) || s->run == shape_gives_up || s->writes)
      return false;
    o = {SO_SHAPED, s, s->height};
    return true;
  }
  return false;
}

// The shape of prefix p's term over `args`, into `s`; false when it has none.
bool resolve(Prefix* p, Expr* args, Shape& s) {
  const ShapeTable* table = p ? p->shapes : nullptr;
  if (!table || !args || resolving > (int)MAX_SHAPE_HEIGHT) return false;
  resolving++;
  Operand a{}, b{};
  ShapeFn fn = nullptr;
  if (table->arity == 1) {
    if (classify(args, a)) fn = table->fns[a.cls][0];
  } else if (args->form == FORM_LIST) {
    X_List* pair = static_cast<X_List*>(args);
    if (classify(pair->head, a) && classify(pair->tail, b)) fn = table->fns[a.cls][b.cls];
  }
  resolving--;
  uint32_t height = 1 + (a.height > b.height ? a.height : b.height);
  if (!fn || height > MAX_SHAPE_HEIGHT) return false;
  s.run = fn;
  s.a = a.at;
  s.b = b.at;
  s.target = nullptr;
  s.epoch = shape_epoch;
  s.height = height;
  s.a_class = (uint8_t)a.cls;
  s.b_class = (uint8_t)b.cls;
  s.writes = table->writes;
  // A store of an operation's value: the operation's own stored form, one
  // shape where there would be two.
  if (table->is_store && b.cls == SO_SHAPED) {
    const Shape* value = static_cast<const Shape*>(b.at);
    const ShapeTable* vt = static_cast<X_Term*>(static_cast<X_List*>(args)->tail)->prefix->shapes;
    if (ShapeFn stored = vt->stored[value->a_class][value->b_class]) {
      s.run = stored;
      s.target = a.at;
      s.a = value->a;
      s.b = value->b;
      s.a_class = value->a_class;
      s.b_class = value->b_class;
    }
  }
  return true;
}

}   // namespace

Shape* make_shape(Prefix* p, Expr* args, bool fresh) {
  if (!p || !p->shapes || !args) return nullptr;
  // Two operands are read out of the term's own pair, which nothing else
  // may hold (and change) when the term is made.
  if (p->shapes->arity == 2 && !fresh) return nullptr;
  Shape s;
  if (!resolve(p, args, s)) return nullptr;
  Shape* out = static_cast<Shape*>(std::malloc(sizeof(Shape)));
  if (out) *out = s;
  return out;
}

void free_shape(Shape* s) { std::free(s); }

bool refresh_shape(X_Term* t) {
  Shape* s = t->shape;
  // Marked as resolved first: a changed tree may lead back to this term.
  s->run = shape_gives_up;
  s->epoch = shape_epoch;
  s->height = MAX_SHAPE_HEIGHT;
  Shape fresh;
  if (!resolve(t->prefix, t->args, fresh)) return false;
  *s = fresh;
  return true;
}

void expose_term_args(X_Term* t) {
  if (!t || !t->shape) return;
  free_shape(t->shape);
  t->shape = nullptr;
  shape_epoch++;
}
