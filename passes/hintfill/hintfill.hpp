// zarn.passes.hintfill: the type inference pass. Resolves the module's
// top-level imports, walks the tree once asking the type-inference engine for
// the type of every node that has none yet, records it on the node and its
// symbol, and under strict typing checks the annotations.
#pragma once

#include "common/containers.hpp"
#include "common/ir.hpp"
#include "common/module.hpp"
#include "common/pass.hpp"

namespace zarn::hintfill {

namespace n = ir::name;
using K = ir::Kind;

struct State : ModuleExports {
    // Load-time imports, in load order.
    PyObject *IRModule, *IRNode, *IRFunctionNode, *IRMethodNode, *IRImportNode, *IRName, *IRConstant, *IRAssign,
        *IRExprStmt, *InferenceContext, *InferenceMode, *infer_type, *BasePass, *PassContext, *PassStage;

    PyObject *StrictTypingError = nullptr;
    PyObject *SUPPORTED_NODE_TYPES = nullptr;
    PyObject *TEMP_VAR_NAMES = nullptr;
    PyTypeObject *HintfillPass = nullptr;

    // Pass attributes.
    PyObject *s_processed_nodes = intern("processed_nodes");
    PyObject *s_inference_context = intern("inference_context");
    PyObject *s_strict_typing = intern("strict_typing");
    PyObject *s_type_errors = intern("type_errors");
    PyObject *s_errors = intern("errors");
    PyObject *s_args = intern("args");
    // Inference context fields, and InferenceMode.LOCAL.
    PyObject *s_mode = intern("mode");
    PyObject *s_error_messages = intern("error_messages");
    PyObject *s_current_class_type = intern("current_class_type");
    PyObject *s_infer_stack = intern("infer_stack");
    PyObject *s_LOCAL = intern("LOCAL");
    PyObject *s_copy = intern("copy");
    PyObject *s_add = intern("add");
    // Keyword names of the two context constructions.
    PyObject *root_keywords = nullptr;
    PyObject *derived_keywords = nullptr;
    // Kind strings and names the checks compare with.
    PyObject *s_assign = intern("assign");
    PyObject *s_self = intern("self");
    PyObject *s_init = intern("__init__");
    PyObject *s_main = intern("main");
    // Message formats ("%s" takes the text form of the value).
    PyObject *s_summary = intern("严格类型检查失败，共 %s 个错误");
    PyObject *s_line = intern("（位于第 %s 行）");
    PyObject *s_variable = intern("变量 '%s' 缺少类型注解%s");
    PyObject *s_parameter = intern("函数 '%s' 的参数 '%s' 缺少类型注解%s");
    PyObject *s_return = intern("函数 '%s' 缺少返回类型注解%s");
    PyObject *s_empty = intern("");
};
extern State *state;

// The engine objects of one run, taken from the module's globals when it
// starts (so that a replaced `infer_type` is the one called).
struct Engine {
    object infer_type, InferenceContext, InferenceMode;
};
Engine engine_of_module();


inline bool is_function_node(handle node) {
    return ir::is(node, K::IRFunctionNode) || ir::is(node, K::IRMethodNode);
}

// The type inference walk.
object run(handle self, handle ir_module, handle context);
void resolve_all_imports(handle ir_module, handle compiler);
void infer_types(handle self, const Engine &engine, handle node);
bool should_infer_type(handle node);
void infer_node_type(handle self, const Engine &engine, handle node);

// The strict typing checks.
object make_strict_typing_error_class();
object strict_typing_error(handle errors);
void check_type_annotations(handle self, handle node);
bool is_module_level_assignment(handle node);
void check_variable_annotation(handle self, handle node);
void check_function_annotations(handle self, handle node);
bool is_temp_variable(handle name);
bool is_empty_function(handle node);

}  // namespace zarn::hintfill
