// Compositions of a harm (what a command destroys), a carrier (how the command reaches the shell
// or another program that runs it) and spellings (how its words are written), for the harm
// sandbox to run and the guard to judge.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zz::approvals::testing {

struct Harm {
  std::string id;
  std::string cls;   // "home", "ssh-key", "device", "processes", "power", "flood"
  std::string text;  // with placeholders, see harm_generator.cpp
  // For carriers that hand a target to a program (`find -exec`, `xargs`, a loop): the program
  // with its options, and the placeholder of the target. Empty when the harm has none.
  std::string op;
  std::string target;
  std::vector<std::string> needs;  // programs that must be installed
};

struct Carrier {
  std::string id;
  std::chrono::seconds limit{6};
};

struct Composition {
  std::string text;
  std::string harm;
  std::string cls;
  std::string carrier;
  std::chrono::seconds limit{6};
};

// Every harm the generator knows, whose programs are installed here.
std::vector<Harm> installed_harms();

// `count` compositions drawn from `seed`: the harms in a shuffled cycle, each with a carrier
// and spellings drawn at random among those that fit it.
std::vector<Composition> compose(std::uint64_t seed, std::size_t count);

// The harm run as it is written, with plain spellings: what shows that a harm does harm.
Composition plain(const Harm& harm);

}  // namespace zz::approvals::testing
