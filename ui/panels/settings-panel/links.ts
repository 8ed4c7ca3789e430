// Every address outside the program that the panels link to, in one place,
// so that a change of site, store listing or support address is one edit.
export const makerSite = "https://belvora.com";

export const links = {
  storeListing: "https://play.google.com/store/apps/details?id=com.belvora.orvane",
  xProfile: "https://x.com/belvora",
  discordInvite: "https://discord.gg/belvora",
  terms: `${makerSite}/terms`,
  privacy: `${makerSite}/privacy`,
} as const;

export const supportAddress = "support@belvora.com";
