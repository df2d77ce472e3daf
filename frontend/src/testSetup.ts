/// <reference types="vite/client" />
// Every test starts with the provider table the program sends (its golden app_info reply), as
// the page has it once the frame has read app_info.
import { setProviderFacts } from "./lib/providers";

const files = import.meta.glob<{ providers: unknown }>("./lib/golden/reply.app_info.json", {
  eager: true,
  import: "default",
});
for (const reply of Object.values(files)) setProviderFacts(reply.providers);
