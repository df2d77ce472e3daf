// The scripts Unicode encodes, by their four-letter codes: those the system's ICU lists with
// characters, and those of the Unicode versions after it. Which characters belong to each is not
// kept here: the engine's own Unicode data answers that (`\p{Script_Extensions=...}`), and a test
// checks that every letter, mark and number the engine knows belongs to one of these scripts.
// A code the engine does not know yet is skipped.
export const SCRIPT_CODES: readonly string[] = [
  "Arab", "Armn", "Beng", "Bopo", "Cher", "Copt", "Cyrl", "Dsrt", "Deva", "Ethi", "Geor", "Goth",
  "Grek", "Gujr", "Guru", "Hani", "Hang", "Hebr", "Hira", "Knda", "Kana", "Khmr", "Laoo", "Latn",
  "Mlym", "Mong", "Mymr", "Ogam", "Ital", "Orya", "Runr", "Sinh", "Syrc", "Taml", "Telu", "Thaa",
  "Thai", "Tibt", "Cans", "Yiii", "Tglg", "Hano", "Buhd", "Tagb", "Brai", "Cprt", "Limb", "Linb",
  "Osma", "Shaw", "Tale", "Ugar", "Bugi", "Glag", "Khar", "Sylo", "Talu", "Tfng", "Xpeo", "Bali",
  "Batk", "Brah", "Cham", "Egyp", "Hmng", "Hung", "Java", "Kali", "Lepc", "Lina", "Mand", "Mero",
  "Nkoo", "Orkh", "Perm", "Phag", "Phnx", "Plrd", "Vaii", "Xsux", "Cari", "Lana", "Lyci", "Lydi",
  "Olck", "Rjng", "Saur", "Sgnw", "Sund", "Mtei", "Armi", "Avst", "Cakm", "Kthi", "Mani", "Phli",
  "Phlp", "Prti", "Samr", "Tavt", "Bamu", "Lisu", "Sarb", "Bass", "Dupl", "Elba", "Gran", "Mend",
  "Merc", "Narb", "Nbat", "Palm", "Sind", "Wara", "Mroo", "Nshu", "Shrd", "Sora", "Takr", "Tang",
  "Hluw", "Khoj", "Tirh", "Aghb", "Mahj", "Ahom", "Hatr", "Modi", "Mult", "Pauc", "Sidd", "Adlm",
  "Bhks", "Marc", "Newa", "Osge", "Gonm", "Soyo", "Zanb", "Dogr", "Gong", "Maka", "Medf", "Rohg",
  "Sogd", "Sogo", "Elym", "Hmnp", "Nand", "Wcho", "Chrs", "Diak", "Kits", "Yezi", "Cpmn", "Ougr",
  "Tnsa", "Toto", "Vith", "Kawi", "Nagm", "Gara", "Gukh", "Krai", "Onao", "Sunu", "Todr", "Tutg",
  "Berf", "Sidt", "Tayo", "Tols",
];
